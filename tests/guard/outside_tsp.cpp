// A source outside the subsystems that build on the time-stamp client that reaches for one of
// its headers: the compiler must refuse it with the header's own message.
#include "tsp/client.h"
