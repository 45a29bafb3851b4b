// A header of the validation engine's lowest room that reaches for a check above it: the room
// guard must name this file, the line and the include.
#pragma once

#include "validation/checks/ocsp_check.h"
#include "validation/engine/interfaces.h"
