// The signer-info indexer against where the platform's re-encoding really puts each signer.
// The ASN.1 runtime (OpenSSL) before the CryptoAPI headers, whose X509_NAME is a macro.
#include "cades/enhance/indexer.h"

#include "msg_util.h"

using namespace msg_test;

namespace {

TEST(CadesSignerInfoIndexer, MatchesTheReEncodedOrder) {
    Signer rsa(kSigners[3]), gost(kSigners[1]), gost512(kSigners[2]);
    Bytes content(100, 7);
    Bytes msg = sign({rsa.info()}, {rsa.cert_blob()}, content, false, false);
    Msg m = decode(msg);
    // Signers appended after decoding stand last here, wherever their bytes sort.
    for (const Signer* s : {&gost512, &gost}) {
        CMSG_SIGNER_ENCODE_INFO info = s->info();
        ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER, &info));
    }
    ATL2::CCryptMsg held;
    held.AttachCopy(m.get());
    CSignerInfoIndexer indexer(held);
    ASSERT_EQ(indexer.size(), 3u);
    Msg again = decode(param(m.get(), CMSG_ENCODED_MESSAGE));
    bool moved = false;
    for (DWORD i = 0; i < 3; ++i) {
        Bytes here = param(m.get(), CMSG_ENCODED_SIGNER, i);
        EXPECT_EQ(param(again.get(), CMSG_ENCODED_SIGNER, indexer[i]), here) << i;
        moved = moved || indexer[i] != i;
    }
    EXPECT_TRUE(moved) << "the fixture should reorder at least one signer";
    EXPECT_THROW(indexer[3], ATL::CAtlException);
}

}  // namespace
