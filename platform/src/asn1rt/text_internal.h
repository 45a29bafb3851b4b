// Checks and conversions of the text forms shared by the primitive coders.
#pragma once

#include <cstddef>
#include <string>

#include "base/private.h"

namespace asn1rt {
namespace textinternal {

// UTCTime "YYMMDDHHMM[SS](Z|+hhmm|-hhmm)" or GeneralizedTime
// "YYYYMMDDHH[MM[SS[(.|,)f+]]][Z|+hhmm|-hhmm]" with fields in range.
bool timeTextValid(const char* text, bool utc);
// Content octets of a character string with the given universal tag -> UTF-8 text (no NUL inside).
bool charStringToUTF8(int universalTag, const unsigned char* content, size_t n, std::string* out);

}  // namespace textinternal
}  // namespace asn1rt
