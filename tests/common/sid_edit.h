// A SignerInfo's sid replaced in a CMS message (the sid is outside what the signer signed): tests
// of the rule that the certificate a verification chooses is the one the sid names.
#pragma once

#include <functional>
#include <vector>

#include "capi/wincrypt.h"
#include "der_edit.h"

namespace sid_edit {

using der_edit::Bytes;

enum class SidForm { IssuerSerial, KeyId };

// A sid naming cert: its issuer and serial number as in the certificate, or its key identifier.
inline Bytes SidNaming(PCCERT_CONTEXT cert, SidForm form) {
    if (form == SidForm::IssuerSerial) {
        Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        std::vector<Bytes> tbs = der_edit::elements(der_edit::elements(der).at(0));
        size_t serial = tbs.at(0)[0] == 0xA0 ? 1 : 0;
        return der_edit::constructed(0x30, {tbs.at(serial + 2), tbs.at(serial)});
    }
    DWORD n = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &n));
    Bytes id(n);
    EXPECT_TRUE(
        CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, id.data(), &n));
    Bytes sid = der_edit::constructed(0x30, {id});  // [0] IMPLICIT SubjectKeyIdentifier
    sid[0] = 0x80;
    return sid;
}

// The SignerInfo with its sid replaced.
inline Bytes WithSid(const Bytes& signerInfo, const Bytes& sid) {
    std::vector<Bytes> parts = der_edit::elements(signerInfo);
    parts.at(1) = sid;
    return der_edit::constructed(0x30, parts);
}

// The message (DER ContentInfo) with its SignedData changed by edit.
inline Bytes EditSignedData(const Bytes& msg,
                            const std::function<void(std::vector<Bytes>&)>& edit) {
    std::vector<Bytes> contentInfo = der_edit::elements(msg);
    std::vector<Bytes> signedData = der_edit::elements(der_edit::elements(contentInfo.at(1)).at(0));
    edit(signedData);
    contentInfo[1] = der_edit::constructed(0xA0, {der_edit::constructed(0x30, signedData)});
    return der_edit::constructed(0x30, contentInfo);
}

inline Bytes WithFirstSignerSid(const Bytes& msg, const Bytes& sid) {
    return EditSignedData(msg, [&](std::vector<Bytes>& sd) {
        std::vector<Bytes> signers = der_edit::elements(sd.back());
        signers.at(0) = WithSid(signers[0], sid);
        sd.back() = der_edit::constructed(0x31, signers);
    });
}

}  // namespace sid_edit
