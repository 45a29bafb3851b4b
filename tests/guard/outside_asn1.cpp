// A source outside the system's subsystems that reaches for a value class's header: the compiler
// must refuse it with the header's own message.
#include "asn1/attribute.h"
