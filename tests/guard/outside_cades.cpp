// A source outside the CAdES functions that reaches for one of their headers: the compiler must
// refuse it with the header's own message.
#include "cades/verify/verify.h"
