// The server messages fuzz target's run of the whole client, declared apart
// so that the decoders' part of the target compiles without Asio.
#pragma once

#include <cstddef>
#include <span>

// Starts a session over `in` (the server's side, handed out `chunk` bytes at
// a time) and runs two queries; aborts when the client breaks a promise.
void fuzz_pg_session(std::span<const std::byte> in, std::size_t chunk);
