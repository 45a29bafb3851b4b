// The status structures of RFC 4210 that RFC 3161 reuses: PKIStatusInfo with its failure bits and
// free texts, InfoTypeAndValue, RevAnnContent and CertId.
//
// A free text carries its language inside the UTF8String, in a form of the system's own: U+0E01,
// one character 0x0E00 | c per byte c of the tag, U+0E7E, then the text. The tag "*" (no
// particular language) is written without that prefix.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/extension.h"
#include "asn1/general_name.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// PKIStatus of RFC 4210 (0 granted .. 6 keyUpdateWarning); passed on unchecked.
enum PKIStatusEnum : uint32_t {
    pkiStatusGranted = 0,
    pkiStatusGrantedWithMods = 1,
    pkiStatusRejection = 2,
    pkiStatusWaiting = 3,
    pkiStatusRevocationWarning = 4,
    pkiStatusRevocationNotification = 5,
    pkiStatusKeyUpdateWarning = 6,
};

// Bit n of the mask is named bit n of PKIFailureInfo; bit numbers of 32 or more raise 0x80070057.
class CPKIFailureInfo {
public:
    explicit CPKIFailureInfo(uint32_t value = 0) : m_value(value) {}

    uint32_t get_value() const { return m_value; }
    void put_value(uint32_t value) { m_value = value; }
    bool get_bit(unsigned int bit) const;
    void put_bit(unsigned int bit, bool on);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    uint32_t m_value;
};

inline bool operator==(const CPKIFailureInfo& a, const CPKIFailureInfo& b) {
    return a.get_value() == b.get_value();
}
inline bool operator!=(const CPKIFailureInfo& a, const CPKIFailureInfo& b) {
    return !(a == b);
}

// A language tag, held in lower case ("*": any language, the default-read text).
class CLanguageTag {
public:
    CLanguageTag() = default;
    explicit CLanguageTag(const char* text) : m_text(normalize(text)) {}
    explicit CLanguageTag(const wchar_t* text);

    static Trovane::CStringProxy normalize(const char* text);
    Trovane::CStringProxy tostring() const { return m_text; }
    void assign(const CLanguageTag& other) { m_text = other.m_text; }
    bool operator==(const CLanguageTag& other) const { return m_text == other.m_text; }
    bool operator!=(const CLanguageTag& other) const { return !(*this == other); }

private:
    Trovane::CStringProxy m_text;
};

class CLanguageTagRuRu : public CLanguageTag {
public:
    CLanguageTagRuRu() : CLanguageTag("ru-ru") {}
};
class CLanguageTagEnUs : public CLanguageTag {
public:
    CLanguageTagEnUs() : CLanguageTag("en-us") {}
};
class CLanguageTagDefaultRead : public CLanguageTag {
public:
    CLanguageTagDefaultRead() : CLanguageTag("*") {}
};

class CPKIFreeTextString {
public:
    explicit CPKIFreeTextString(const CLanguageTag& language) : m_language(language) {}
    CPKIFreeTextString(const wchar_t* value, const CLanguageTag& language)
        : m_value(value), m_language(language) {}
    CPKIFreeTextString(const char* value, const CLanguageTag& language);

    const wchar_t* get_value() const { return m_value.c_str(); }
    void set_value(const wchar_t* value) { m_value = Trovane::CWStringProxy(value); }
    const CLanguageTag& get_language() const { return m_language; }
    void assign(const CPKIFreeTextString& other) { *this = other; }
    bool operator==(const CPKIFreeTextString& other) const {
        return m_language == other.m_language && m_value == other.m_value;
    }
    bool operator!=(const CPKIFreeTextString& other) const { return !(*this == other); }

private:
    Trovane::CWStringProxy m_value;
    CLanguageTag m_language;
};

// In encoding order; the first text is the default-read one.
class CPKIFreeText : public std::list<CPKIFreeTextString> {
public:
    CPKIFreeText() = default;
    CPKIFreeText(const wchar_t* value, const CLanguageTag& language);
    explicit CPKIFreeText(const CPKIFreeTextString& text);

    // For "*" the first text, else the first text of that language; end() when none.
    iterator find(const CLanguageTag& language);
    const_iterator find(const CLanguageTag& language) const;
    // A "*" text is appended; another replaces the text of its language or is appended.
    void insert(const CPKIFreeTextString& text);
    // Every text find reaches ("*": all of them).
    void remove(const CLanguageTag& language);

    // The default-read text; an empty list raises 0x80070057.
    operator CPKIFreeTextString() const;
    operator const CPKIFreeTextString&() const;
};

class CPKIStatusInfo {
public:
    explicit CPKIStatusInfo(PKIStatusEnum status = pkiStatusGranted) : m_pkiStatus(status) {}

    PKIStatusEnum get_pkiStatus() const { return m_pkiStatus; }
    void put_pkiStatus(PKIStatusEnum status) { m_pkiStatus = status; }
    const CPKIFailureInfo& get_failureInfo() const { return m_failureInfo; }
    void put_failureInfo(const CPKIFailureInfo& failureInfo) { m_failureInfo = failureInfo; }
    const CPKIFreeText& get_statusString() const { return m_statusString; }
    void put_statusString(const CPKIFreeText& statusString) { m_statusString = statusString; }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    PKIStatusEnum m_pkiStatus;
    CPKIFailureInfo m_failureInfo;
    CPKIFreeText m_statusString;
};

class CInfoTypeAndValue {
public:
    CInfoTypeAndValue() = default;
    explicit CInfoTypeAndValue(const char* infoType) : m_infoType(infoType) {}
    CInfoTypeAndValue(const char* infoType, const Trovane::CBlob& infoValue)
        : m_infoType(infoType), m_infoValue(infoValue) {}

    const char* get_infoType() const { return m_infoType.c_str(); }
    // Empty: absent.
    const Trovane::CBlob& get_infoValue() const { return m_infoValue; }
    bool operator==(const CInfoTypeAndValue& other) const {
        return m_infoType == other.m_infoType && m_infoValue == other.m_infoValue;
    }
    bool operator!=(const CInfoTypeAndValue& other) const { return !(*this == other); }

private:
    Trovane::CStringProxy m_infoType;
    Trovane::CBlob m_infoValue;
};

// True for an entry whose infoType text is exactly the one held.
struct findByOid {
    explicit findByOid(const char* oid) : m_oid(oid) {}
    bool operator()(const CInfoTypeAndValue& entry) const { return m_oid == entry.get_infoType(); }
    Trovane::CStringProxy m_oid;
};

class CInfoTypeAndValueList : public std::list<CInfoTypeAndValue> {
public:
    using std::list<CInfoTypeAndValue>::list;
    CInfoTypeAndValueList() = default;

    iterator find(const char* oid);
    const_iterator find(const char* oid) const;
    // Replaces the entry of the same infoType, else appends.
    void insert(const CInfoTypeAndValue& entry);
    // Removes the entry of the infoType; none there raises 0x80070057.
    void remove(const char* oid);
};

struct CCertId {
    CGeneralName issuer;
    CBigInteger serialNumber;
};

class CRevAnnContent {
public:
    CRevAnnContent();
    CRevAnnContent(const PKIStatusEnum& status, const CCertId& certId,
                   const Trovane::CDateTime& willBeRevokedAt,
                   const Trovane::CDateTime& badSinceDate);
    CRevAnnContent(const CRevAnnContent& other);
    CRevAnnContent& operator=(const CRevAnnContent& other);
    ~CRevAnnContent();

    const PKIStatusEnum& get_status() const;
    const CCertId& get_certId() const;
    const Trovane::CDateTime& get_willBeRevokedAt() const;
    const Trovane::CDateTime& get_badSinceDate() const;
    const CExtensions* get_crlDetails() const;
    void put_status(const PKIStatusEnum& status);
    void put_certId(const CCertId& certId);
    void put_willBeRevokedAt(const Trovane::CDateTime& time);
    void put_badSinceDate(const Trovane::CDateTime& time);
    void put_crlDetails(const CExtensions* crlDetails);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- coders -------------------------------------------------------------------------------------

void CPKIFreeText_Encode(ASN1CTXT* ctxt, asn1data::ASN1T_PKIFreeText& out, const CPKIFreeText& in);
// Appends to out (not cleared first).
void CPKIFreeText_Parse(ASN1CTXT* ctxt, CPKIFreeText& out, const asn1data::ASN1T_PKIFreeText& in);
void ASN1TavList_Encode(const CInfoTypeAndValueList& in, ASN1TSeqOfList& out,
                        ASN1BERDecodeBuffer& buffer);
void ASN1TavList_Parse(const ASN1TSeqOfList& in, CInfoTypeAndValueList& out);

struct ASN1T_PKIFailureInfo_traits
    : CCodeClassT<asn1data::ASN1T_PKIFailureInfo, asn1data::ASN1C_PKIFailureInfo> {
    typedef asn1data::ASN1T_PKIFailureInfo ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CPKIFailureInfo& in);
    static void get(const ASN1_T& in, CPKIFailureInfo& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_PKIStatusInfo_traits
    : CCodeClassT<asn1data::ASN1T_PKIStatusInfo, asn1data::ASN1C_PKIStatusInfo> {
    typedef asn1data::ASN1T_PKIStatusInfo ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CPKIStatusInfo& in);
    static void get(const ASN1_T& in, CPKIStatusInfo& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_CertId_traits : CCodeClassT<asn1data::ASN1T_CertId, asn1data::ASN1C_CertId> {
    typedef asn1data::ASN1T_CertId ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertId& in);
    static void get(const ASN1_T& in, CCertId& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_RevAnnContent_traits
    : CCodeClassT<asn1data::ASN1T_RevAnnContent, asn1data::ASN1C_RevAnnContent> {
    typedef asn1data::ASN1T_RevAnnContent ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CRevAnnContent& in);
    static void get(const ASN1_T& in, CRevAnnContent& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace ASN1
}  // namespace Trovane
