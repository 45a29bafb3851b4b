// A source outside the XML backend (the XAdES layer included) that reaches for the backend's own
// header: the compiler must refuse it with the header's own message.
#include "mscrypto/private.h"
