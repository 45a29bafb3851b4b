// A source outside the subsystems that build on the chain validation engine that reaches for one
// of its headers: the compiler must refuse it with the header's own message.
#include "validation/engine/process.h"
