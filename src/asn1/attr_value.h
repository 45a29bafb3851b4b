// One encoded attribute value with its attribute type, and an ordered list of them: the common
// base of the attribute machinery and of every typed attribute value.
#pragma once

#include <list>

#include "asn1/private.h"
#include "util/blob.h"
#include "util/strings.h"

namespace Trovane {
namespace ASN1 {

// The value is one complete encoding (tag, length, contents); this class neither encodes nor
// decodes it. Typed subclasses set the OID in every constructor and keep the value in step with
// their own fields.
class CAttrValue {
public:
    CAttrValue() = default;
    explicit CAttrValue(const char* oid) : m_oid(oid) {}
    CAttrValue(const char* oid, const Trovane::CBlob& value) : m_oid(oid), m_value(value) {}

    const char* get_oid() const { return m_oid.c_str(); }
    const Trovane::CBlob& get_value() const { return m_value; }
    // Writing here does not touch a typed subclass's fields until its decode runs.
    Trovane::CBlob& value() { return m_value; }

private:
    Trovane::CStringProxy m_oid;
    Trovane::CBlob m_value;
};

// In the order of the values in an attribute's SET OF as the attribute holds them.
class CAttrValueList : public std::list<CAttrValue> {
public:
    using std::list<CAttrValue>::list;
    CAttrValueList() = default;
};

// Equal when the OID texts are identical (not compared as OIDs: "1.2.3" and "1.2.03" differ) and
// the value bytes are equal.
bool operator==(const CAttrValue& a, const CAttrValue& b);
bool operator!=(const CAttrValue& a, const CAttrValue& b);
// Equal when the same values stand in the same order.
bool operator==(const CAttrValueList& a, const CAttrValueList& b);
bool operator!=(const CAttrValueList& a, const CAttrValueList& b);

}  // namespace ASN1
}  // namespace Trovane
