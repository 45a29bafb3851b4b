// The state of an imported time-stamp, shared by its reading (client_stamp.cpp), the finding
// and checking of its signer (client_stamp_signer.cpp) and the tsa name match
// (client_tsa_name.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "tsp/client_impl.h"
#include "tsp/tsp_messages.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const HRESULT kNotImported = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// The HRESULT an exception caught in a function that returns one stands for.
HRESULT hresultOf(const std::exception_ptr& e);

// Whether a token's tsa field (a GeneralName) names the certificate: a directory name its
// subject, any form one of its subjectAltName entries (RFC 3161 2.4.2).
bool namesCertificate(const Trovane::CBlob& tsa, PCCERT_CONTEXT cert);

// Whether the signed attributes' content-type attribute names inner (an OID in dotted form); a
// missing one gives acceptMissing, one met twice or with other than one value raises, as does a
// value the decoder refuses.
bool contentTypeAttributeNames(const CRYPT_ATTRIBUTES* attributes, const char* inner,
                               bool acceptMissing);

class CStamp::Impl {
public:
    // An empty stamp has no store: only an import fills one (and every reader asks for an
    // imported stamp first).
    Impl() = default;
    // A copy shares the certificate store, the opened token and the token as read, and finds its
    // authority afresh.
    Impl(const Impl& other)
        : status(other.status),
          statusText(other.statusText),
          failInfo(other.failInfo),
          statusPresent(other.statusPresent),
          certificates(other.certificates),
          time(other.time),
          accuracy(other.accuracy),
          defaultAccuracy(other.defaultAccuracy),
          ordering(other.ordering),
          algId(other.algId),
          tsaName(other.tsaName),
          tsaNameMade(other.tsaNameMade),
          tsaBlob(other.tsaBlob),
          token(other.token),
          message(other.message),
          decoded(other.decoded),
          tst(other.tst),
          valuesAsRead(other.valuesAsRead),
          signerCertId(other.signerCertId) {}
    Impl& operator=(const Impl&) = delete;

    bool imported() const { return token != nullptr && !token->empty(); }
    void requireImported() const {
        if (!imported()) {
            ATL::AtlThrow(kNotImported);
        }
    }
    void requireStatus() const {
        if (!statusPresent) {
            ATL::AtlThrow(kNotImported);
        }
    }

    HRESULT OpenMessage() const;
    HRESULT AppendCertificateValuesToCertificates();
    HRESULT FindBySigningCertAttr(PCCERT_CONTEXT given, void** stores,
                                  unsigned long storeCount) const;
    HRESULT FindBySignerId(void** stores, unsigned long storeCount) const;
    // The token's attribute arrays as Import decoded them; null when it did not (the token came
    // inside a reply) or the signer has none: the message is asked then.
    const CRYPT_ATTRIBUTES* SignedAsRead() const {
        return decoded != nullptr ? decoded->get_signedAttributesAsRead() : nullptr;
    }
    const CRYPT_ATTRIBUTES* UnsignedAsRead() const {
        return decoded != nullptr ? decoded->get_unsignedAttributesAsRead() : nullptr;
    }
    // Whether the two above answer for the token (null then: the signer has none).
    bool AttributesAsRead() const { return decoded != nullptr && decoded->get_attributesAsRead(); }

    // The authority's name as text, made when first asked for (verifications never ask).
    const std::wstring& TsaText() const;

    uint32_t status = 0;
    std::wstring statusText;
    uint32_t failInfo = 0;
    bool statusPresent = false;
    ATL2::CCertStore certificates;
    size_t certificateCount = 0;  // brought by the token, counted against kMaxCertificates
    mutable ATL2::CCertContext authority;
    // True while authority is the certificate the signing-certificate reference named: the same
    // bytes given again need not be hashed again.
    mutable bool authorityById = false;
    Trovane::CDateTime time = Trovane::CDateTime::Now();
    int64_t accuracy = -1;
    int64_t defaultAccuracy = -1;
    bool ordering = false;
    ALG_ID algId = 0;
    mutable std::wstring tsaName;
    mutable bool tsaNameMade = false;
    Trovane::CBlob tsaBlob;
    // The token's bytes, shared with the decoded token (and every copy of the stamp).
    std::shared_ptr<const Trovane::CBlob> token;
    mutable ATL2::CCryptMsg message;
    // The token as Import read it from exactly these bytes; null when it came inside a reply.
    std::shared_ptr<const TSP::CToken> decoded;
    // The token whichever way it came, whose TSTInfo fields the stamp gives (policy, imprint,
    // serial number, nonce) rather than copies of them.
    std::shared_ptr<const TSP::CToken> tst;
    // Each certificate-values value of the attributes as read (where it lies in decoded's bytes)
    // with the certificates Import took from it.
    struct ValuesAsRead {
        const BYTE* data;
        DWORD size;
        std::shared_ptr<const ASN1::CCertificateValues> certificates;
    };
    std::vector<ValuesAsRead> valuesAsRead;
    // The token's signing-certificate reference once read from its own signed attributes.
    mutable std::shared_ptr<const ASN1::COtherCertID> signerCertId;
};

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
