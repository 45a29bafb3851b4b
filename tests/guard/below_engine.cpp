// A source of a room below the validation engine that reaches the engine's public header through
// a header in between: the floor check must name it.
#include "validation/engine/policy_verification.h"
