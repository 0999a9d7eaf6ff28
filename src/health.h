// The health unit: the inspect context, the typed reports of the health-check
// tool, and the score and categories behind the health panel.
#pragma once

#include "health/context.h"
#include "health/report.h"
#include "health/score.h"
