// Time-stamp tokens for tests: of an authority of the local services over given data, or over the
// same stamped data as another token, and a token's SignedData with a CRL added beside its signer.
#pragma once

#include <string>
#include <vector>

#include "msg_util.h"
#include "pki_paths.h"
#include "tsp/client.h"

namespace stamp_test {

using Bytes = std::vector<unsigned char>;

// A token of the authority the local services answer for at the URL name (for example
// "tsa-revoked-rsa") over the imprint hash of the algorithm hashOid, its certificate included.
inline Bytes stamped_imprint(const char* hashOid, const unsigned char* hash, unsigned long size,
                             const char* urlName) {
    const std::string url = trv_test::peer_url(urlName);
    const std::wstring address(url.begin(), url.end());
    Trovane::PKI::TSP::Client::CRequest request;
    request.put_DataHashAlg(hashOid);
    request.put_DataHash(hash, size);
    request.put_CertReq(true);
    request.put_TSAAddress(address.c_str());
    const Trovane::PKI::TSP::Client::CStamp& stamp = request.Send(false);
    unsigned long n = 0;
    stamp.Export(nullptr, &n);
    Bytes out(n);
    stamp.Export(out.data(), &n);
    out.resize(n);
    return out;
}

// The same over the same imprint as token.
inline Bytes restamped(const Bytes& token, const char* urlName) {
    Trovane::PKI::TSP::Client::CStamp original;
    original.Import(token.data(), (unsigned long)token.size(), nullptr);
    unsigned char hash[64];
    unsigned long size = sizeof hash;
    original.get_DataHash(hash, &size);
    return stamped_imprint(original.get_DataHashAlgOID(), hash, size, urlName);
}

// The same over data, its imprint SHA-256.
inline Bytes stamped(const std::string& data, const char* urlName) {
    unsigned char hash[32];
    DWORD size = sizeof hash;
    EXPECT_TRUE(CryptHashCertificate(0, CALG_SHA_256, 0, reinterpret_cast<const BYTE*>(data.data()),
                                     static_cast<DWORD>(data.size()), hash, &size));
    return stamped_imprint("2.16.840.1.101.3.4.2.1", hash, size, urlName);
}

// A signed message (a token, a signature) with a CRL added to its SignedData crls, which no
// signature covers.
inline Bytes with_crl(const Bytes& message, const Bytes& crl) {
    msg_test::Msg m = msg_test::decode(message);
    CRYPT_DATA_BLOB blob{(DWORD)crl.size(), const_cast<BYTE*>(crl.data())};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CRL, &blob));
    return msg_test::param(m.get(), CMSG_ENCODED_MESSAGE);
}

}  // namespace stamp_test
