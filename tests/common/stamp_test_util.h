// Time-stamp tokens reworked for tests: the same stamped data vouched for by another authority of
// the local services, and a token's SignedData with a CRL added beside its signer.
#pragma once

#include <string>
#include <vector>

#include "msg_util.h"
#include "pki_paths.h"
#include "tsp/client.h"

namespace stamp_test {

using Bytes = std::vector<unsigned char>;

// A token of the authority the local services answer for at the URL name (for example
// "tsa-revoked-rsa") over the same imprint as token.
inline Bytes restamped(const Bytes& token, const char* urlName) {
    Trovane::PKI::TSP::Client::CStamp original;
    original.Import(token.data(), (unsigned long)token.size(), nullptr);
    unsigned char hash[64];
    unsigned long size = sizeof hash;
    original.get_DataHash(hash, &size);
    const std::string url = trv_test::peer_url(urlName);
    const std::wstring address(url.begin(), url.end());
    Trovane::PKI::TSP::Client::CRequest request;
    request.put_DataHashAlg(original.get_DataHashAlgOID());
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

// A signed message (a token, a signature) with a CRL added to its SignedData crls, which no
// signature covers.
inline Bytes with_crl(const Bytes& message, const Bytes& crl) {
    msg_test::Msg m = msg_test::decode(message);
    CRYPT_DATA_BLOB blob{(DWORD)crl.size(), const_cast<BYTE*>(crl.data())};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CRL, &blob));
    return msg_test::param(m.get(), CMSG_ENCODED_MESSAGE);
}

}  // namespace stamp_test
