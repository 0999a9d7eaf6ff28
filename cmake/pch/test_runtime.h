// Precompiled for the tests that run coroutines on the Asio runtime: both
// sets at once, a unit loading only one precompiled header.
#pragma once

#include "runtime.h"
#include "test.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
