// A source of a room below the validation engine that includes one of the engine's headers: the
// floor check must name it.
#include "validation/engine/policy_verification.h"
