// Attribute values and their lists.
#include "asn1/attr_value.h"

#include <algorithm>
#include <cstring>

namespace Trovane {
namespace ASN1 {

// Compares attribute values by type text and bytes, and lists of them element by element, with
// each inequality defined as the negation of its equality.
bool operator==(const CAttrValue& a, const CAttrValue& b) {
    return std::strcmp(a.get_oid(), b.get_oid()) == 0 && a.get_value() == b.get_value();
}

bool operator!=(const CAttrValue& a, const CAttrValue& b) {
    return !(a == b);
}

// Sizes are compared first because std::equal takes b's length on trust.
bool operator==(const CAttrValueList& a, const CAttrValueList& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const CAttrValue& x, const CAttrValue& y) { return x == y; });
}

bool operator!=(const CAttrValueList& a, const CAttrValueList& b) {
    return !(a == b);
}

}  // namespace ASN1
}  // namespace Trovane
