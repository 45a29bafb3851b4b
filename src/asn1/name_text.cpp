/*
 * Turns the text form of a distinguished name into an encoded Name. NameFromText hands the text to
 * a Reader, which walks it once from left to right with a single position shared by its methods.
 * Each attribute type is resolved to an OID, each value becomes one complete encoded element, and
 * the pairs are gathered into RDNs in the order written. A failure at any level comes back as
 * false and ends the reading, so a partly filled name is never encoded.
 */
#include "asn1/name_text.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "asn1/name.h"
#include "asn1rt/tlv.h"
#include "atl/atlexcept.h"
#include "capi/cert.h"

namespace {

// Attribute type names beside the register's short names, as producers spell them.
struct TypeName {
    const char* name;
    const char* oid;
};
// Searched after the register, so a name found in both takes the register's OID. Several spellings
// may share one OID: "S" and "stateOrProvinceName" both give 2.5.4.8.
const TypeName kTypeNames[] = {
    {"commonName", "2.5.4.3"},
    {"countryName", "2.5.4.6"},
    {"localityName", "2.5.4.7"},
    {"S", "2.5.4.8"},
    {"stateOrProvinceName", "2.5.4.8"},
    {"street", "2.5.4.9"},
    {"streetAddress", "2.5.4.9"},
    {"organizationName", "2.5.4.10"},
    {"organizationalUnitName", "2.5.4.11"},
    {"title", "2.5.4.12"},
    {"surname", "2.5.4.4"},
    {"serialNumber", "2.5.4.5"},
    {"businessCategory", "2.5.4.15"},
    {"postalCode", "2.5.4.17"},
    {"G", "2.5.4.42"},
    {"givenName", "2.5.4.42"},
    {"initials", "2.5.4.43"},
    {"generationQualifier", "2.5.4.44"},
    {"dnQualifier", "2.5.4.46"},
    {"pseudonym", "2.5.4.65"},
    {"organizationIdentifier", "2.5.4.97"},
    {"UID", "0.9.2342.19200300.100.1.1"},
    {"userId", "0.9.2342.19200300.100.1.1"},
    {"domainComponent", "0.9.2342.19200300.100.1.25"},
    {"EMAIL", "1.2.840.113549.1.9.1"},
    {"emailAddress", "1.2.840.113549.1.9.1"},
    {"unstructuredName", "1.2.840.113549.1.9.2"},
};

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool SameIgnoringCase(const std::string& a, const char* b) {
    // Equal lengths are needed before the loop, which indexes b by the length of a.
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a UTF-8 byte can
        // be where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Checks the shape only: digits in groups parted by single dots, with at least one dot. A dot
// clears the digit flag, so "1..2", ".1" and "1." fail, and "12" fails for want of a dot.
bool IsDottedOid(const std::string& text) {
    bool digit = false;
    size_t dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && digit) {
            digit = false;
            ++dots;
        } else {
            return false;
        }
    }
    return digit && dots > 0;
}

// The OID of an attribute type written as a name, "1.2.3" or "OID.1.2.3"; empty when unknown.
std::string TypeOid(std::string type) {
    // The size test leaves a bare "OID." as it is, so it goes on to the name lookups and is found
    // unknown there unless registered.
    if (type.size() > 4 && SameIgnoringCase(type.substr(0, 4), "oid.")) {
        type = type.substr(4);
    }
    if (IsDottedOid(type)) {
        return type;
    }
    for (const Trovane::ASN1::CATAVRegister& row : Trovane::ASN1::CATAVRegister::registered_) {
        std::string name;
        for (const wchar_t* w = row.get_name(); *w != 0; ++w) {
            // Register names are wide. A character outside ASCII becomes '?' so that the narrow
            // comparison still sees one char per character.
            name += *w < 0x80 ? static_cast<char>(*w) : '?';
        }
        if (SameIgnoringCase(type, name.c_str())) {
            return row.get_oid();
        }
    }
    for (const TypeName& t : kTypeNames) {
        if (SameIgnoringCase(type, t.name)) {
            return t.oid;
        }
    }
    return std::string();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Whether bytes are exactly one BER element of a one-octet tag with a definite length.
bool OneElement(const std::vector<unsigned char>& bytes) {
    ASN1TagInfo info{};
    // The size test comes first because bytes may be empty, as after a lone "#". Low five bits all
    // set announce a tag number continued in further octets, which is refused. Comparing
    // totalLength with the size refuses both cut-off values and trailing bytes: 04 02 48 69
    // passes, being a two-byte header and two bytes of content.
    return bytes.size() >= 2 && (bytes[0] & 0x1F) != 0x1F &&
           rtReadHeader(bytes.data(), bytes.size(), &info) == 0 && !info.indefinite &&
           info.totalLength == bytes.size();
}

// The tag the value is written with: the types' own definitions restrict some to PrintableString
// or IA5String, and the comparison ignores string types anyway.
unsigned char StringTag(const std::string& oid, const std::string& text) {
    bool printable = true;
    bool ascii = true;
    for (unsigned char c : text) {
        ascii = ascii && c < 0x80;
        // strchr also finds the terminating zero of its list, hence the separate test for c != 0.
        // The bound of 0x80 keeps a locale's own letters from passing isalnum.
        printable = printable && (std::isalnum(c) || std::strchr(" '()+,-./:=?", c) != nullptr) &&
                    c != 0 && c < 0x80;
    }
    // An e-mail address "a@b" gets 0x16 here; the same text under another type gets 0x0C, since
    // '@' is not in the printable set. An address with non-ASCII bytes falls through to 0x0C as
    // well.
    if (ascii && (oid == szOID_RSA_emailAddr || oid == szOID_DOMAIN_COMPONENT)) {
        return 0x16;  // IA5String
    }
    return printable ? 0x13 : 0x0C;  // PrintableString, else UTF8String
}

// Holds a reference to the text, not a copy, so the string must outlive the reader. One reader is
// good for one pass, as m_pos only moves forward.
class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    bool name(Trovane::ASN1::CName& out) {
        skipBlanks();
        if (atEnd()) {
            return false;  // no RDN at all
        }
        // Collects attributes until a separator closes the RDN. "CN=A+O=B, C=RU" gives two RDNs,
        // the first with two attributes.
        Trovane::ASN1::CRelativeDistinguishedName rdn;
        while (true) {
            Trovane::ASN1::CAttributeTypeAndValue atav;
            if (!attribute(atav)) {
                return false;
            }
            rdn.push_back(atav);
            skipBlanks();
            if (atEnd()) {
                out.push_back(rdn);
                return true;
            }
            // Whatever follows a value must be a separator. This is also what refuses stray text
            // after a closing quote or after the digits of a "#" value.
            char c = m_text[m_pos++];
            if (c == ',' || c == ';') {
                out.push_back(rdn);
                rdn.clear();
            } else if (c != '+') {
                return false;
            }
            // After a separator another attribute is required, so "CN=A," fails: the next
            // attribute call finds no "=".
            skipBlanks();
        }
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    void skipBlanks() {
        while (!atEnd() && Blank(m_text[m_pos])) {
            ++m_pos;
        }
    }

    bool attribute(Trovane::ASN1::CAttributeTypeAndValue& out) {
        size_t start = m_pos;
        // Stopping at separators too keeps a piece without "=" from swallowing the next attribute:
        // in "abc,CN=x" the scan ends at the comma and the text is refused.
        while (!atEnd() && m_text[m_pos] != '=' && m_text[m_pos] != ',' && m_text[m_pos] != ';' &&
               m_text[m_pos] != '+') {
            ++m_pos;
        }
        if (atEnd() || m_text[m_pos] != '=') {
            return false;
        }
        std::string type = m_text.substr(start, m_pos - start);
        while (!type.empty() && Blank(type.back())) {
            type.pop_back();
        }
        std::string oid = TypeOid(type);
        if (oid.empty()) {
            return false;
        }
        ++m_pos;  // "="
        skipBlanks();
        std::vector<unsigned char> value;
        if (!atEnd() && m_text[m_pos] == '#') {
            ++m_pos;
            if (!hexValue(value)) {
                return false;
            }
        } else {
            std::string text;
            if (!stringValue(text)) {
                return false;
            }
            // Tag and length go in first, then the raw bytes, so both branches leave a whole
            // encoded element in value.
            rtAppendDerHeader(StringTag(oid, text), text.size(), value);
            value.insert(value.end(), text.begin(), text.end());
        }
        out = Trovane::ASN1::CAttributeTypeAndValue(oid.c_str(),
                                                    Trovane::CBlob(value.data(), value.size()));
        return true;
    }

    // "#" and the hexadecimal digits of one whole encoded value.
    bool hexValue(std::vector<unsigned char>& out) {
        while (!atEnd()) {
            int hi = HexDigit(m_text[m_pos]);
            if (hi < 0) {
                break;
            }
            // Digits are taken in pairs; an odd one at the end makes the value invalid instead of
            // being padded.
            int lo = m_pos + 1 < m_text.size() ? HexDigit(m_text[m_pos + 1]) : -1;
            if (lo < 0) {
                return false;
            }
            out.push_back(static_cast<unsigned char>(hi * 16 + lo));
            m_pos += 2;
        }
        return OneElement(out);
    }

    // A quoted or plain value with its escapes taken back; blanks around it dropped, escaped
    // ones kept.
    bool stringValue(std::string& out) {
        // In quotes, separators and blanks are ordinary characters, and only a closing quote ends
        // the value; running out of text first is an error.
        if (!atEnd() && m_text[m_pos] == '"') {
            ++m_pos;
            while (true) {
                if (atEnd()) {
                    return false;
                }
                char c = m_text[m_pos++];
                if (c == '"') {
                    if (!atEnd() && m_text[m_pos] == '"') {  // "" inside quotes
                        out += '"';
                        ++m_pos;
                        continue;
                    }
                    return true;
                }
                // A backslash itself is never appended: escape adds what it stands for, and the
                // test below skips it.
                if (c == '\\' && !escape(out)) {
                    return false;
                }
                if (c != '\\') {
                    out += c;
                }
            }
        }
        size_t kept = 0;  // length up to the last character that is no unescaped blank
        while (!atEnd()) {
            char c = m_text[m_pos];
            if (c == ',' || c == ';' || c == '+') {
                break;
            }
            ++m_pos;
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
                kept = out.size();
            } else if (c == '"' || c == '<' || c == '>') {
                return false;  // must be escaped ("=" need not be: RFC 4514 writes it plain)
            } else {
                out += c;
                if (!Blank(c)) {
                    kept = out.size();
                }
            }
        }
        // Cuts the trailing unescaped blanks. Inner ones survive because a later character moves
        // kept past them: "a  b " has length 5 and is cut to 4.
        out.resize(kept);
        return true;
    }

    // After "\": a character stands for itself, two hexadecimal digits for one byte.
    bool escape(std::string& out) {
        if (atEnd()) {
            return false;
        }
        int hi = HexDigit(m_text[m_pos]);
        int lo = m_pos + 1 < m_text.size() ? HexDigit(m_text[m_pos + 1]) : -1;
        // The pair of digits is tried first, so "\2C" is the byte 0x2C, while "\," falls through
        // to the single character. Bytes of a UTF-8 sequence are written as one escape each.
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            m_pos += 2;
            return true;
        }
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        // Control characters and non-ASCII bytes cannot be escaped directly; they need the
        // two-digit form.
        if (c < 0x20 || c >= 0x80) {
            return false;
        }
        out += static_cast<char>(c);
        ++m_pos;
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

}  // namespace

bool NameFromText(const std::string& utf8, Trovane::CBlob& der) {
    Trovane::ASN1::CName name;
    Reader reader(utf8);
    if (!reader.name(name)) {
        return false;
    }
    // der is assigned only when encode returns, so it keeps its old value on each false result. An
    // ATL exception from the encoder is reported as an ordinary failure; other exceptions pass
    // through to the caller.
    try {
        der = name.encode();
    } catch (const ATL::CAtlException&) {
        return false;
    }
    return true;
}
