// Digest transforms: every class against the openssl command line (the gost engine for the GOST
// digests), in one chunk and in several; the verification verdicts.
#include <xmlsec/transforms.h>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Feeds the same bytes to each digest transform in the table and to the openssl command line and
// compares the octets, then checks how verification reports its outcome. The digest helper drives
// a transform by hand through its input buffer, execute calls and output buffer, so a test can
// choose the chunk size. For verification the helper hands the live transform back, because the
// verdict is left in its status field. The order is create, set the operation, feed, execute with
// the last flag, then verify; the last test leaves out the final execute and expects an error.
struct DigestCase {
    xmlSecTransformId (*klass)(void);
    const char* openssl;  // openssl dgst option
};

const DigestCase kDigests[] = {
    {xmlSecMSCryptoTransformMd5GetKlass, "-md5"},
    {xmlSecMSCryptoTransformSha1GetKlass, "-sha1"},
    {xmlSecMSCryptoTransformSha256GetKlass, "-sha256"},
    {xmlSecMSCryptoTransformSha384GetKlass, "-sha384"},
    {xmlSecMSCryptoTransformSha512GetKlass, "-sha512"},
    {xmlSecMSCryptoTransformGostR3411_94GetKlass, "-engine gost -md_gost94"},
    {xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass, "-engine gost -md_gost94"},
    {xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass, "-engine gost -md_gost12_256"},
    {xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass, "-engine gost -md_gost12_512"},
};

// The option is pasted into the command unquoted, so one table entry can hold several words, such
// as an engine and a digest name. Calls share one output file, so it is read back before the next
// call overwrites it.
Bytes openssl_digest(const char* option, const std::string& file) {
    EXPECT_EQ(run(std::string("openssl dgst ") + option + " -binary -out " + path("dgst.bin") +
                  " " + file),
              0)
        << log_text();
    return read_file(path("dgst.bin"));
}

// Runs data through one digest transform in chunks of the given size (0: one call).
Bytes digest(xmlSecTransformId id, const std::string& data, size_t chunk,
             xmlSecTransformOperation op = xmlSecTransformOperationSign,
             xmlSecTransformPtr* keep = nullptr, xmlSecTransformCtxPtr ctx = nullptr) {
    xmlSecTransformPtr t = xmlSecTransformCreate(id);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) {
        return Bytes();
    }
    t->operation = op;
    // The local context is set up and finalized even when the caller passes its own. The caller's
    // context is left untouched at the end, because a kept transform is verified with it later.
    xmlSecTransformCtx local;
    xmlSecTransformCtxInitialize(&local);
    xmlSecTransformCtxPtr c = ctx != nullptr ? ctx : &local;
    const xmlSecByte* p = reinterpret_cast<const xmlSecByte*>(data.data());
    size_t left = data.size();
    // For 10000 bytes in chunks of 333 this gives 30 full steps and a last one of 10 bytes.
    size_t step = chunk == 0 ? left : chunk;
    // The body must run once even for empty data, since the digest of an empty message also needs
    // its final execute.
    do {
        size_t n = std::min(step, left);
        EXPECT_EQ(xmlSecBufferAppend(&t->inBuf, p, (xmlSecSize)n), 0);
        // The last flag is worked out before left is reduced: when n covers the rest, this is the
        // final chunk.
        EXPECT_EQ(xmlSecTransformExecute(t, left == n ? 1 : 0, c), 0);
        p += n;
        left -= n;
    } while (left > 0);
    Bytes out(xmlSecBufferGetData(&t->outBuf),
              xmlSecBufferGetData(&t->outBuf) + xmlSecBufferGetSize(&t->outBuf));
    // With keep set, the transform passes to the caller, who must destroy it.
    if (keep != nullptr) {
        *keep = t;
    } else {
        xmlSecTransformDestroy(t);
    }
    xmlSecTransformCtxFinalize(&local);
    return out;
}

TEST(MSCryptoDigest, AgreesWithOpenssl) {
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low eight bits, so index 36 gives 255 and index 37 gives 6. As 7 is
        // odd, each byte value turns up once in every 256 positions.
        data[i] = static_cast<char>(i * 7 + 3);
    }
    write_file(path("data.bin"), data);
    write_file(path("empty.bin"), "");
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.klass()->name));
        Bytes expected = openssl_digest(c.openssl, path("data.bin"));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(digest(c.klass(), data, 0), expected);
        EXPECT_EQ(digest(c.klass(), data, 333), expected);  // chunks give the same value
        EXPECT_EQ(digest(c.klass(), "", 0), openssl_digest(c.openssl, path("empty.bin")));
    }
}

TEST(MSCryptoDigest, VerifyVerdicts) {
    xmlSecTransformId id = xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass();
    Bytes good = digest(id, "abc", 0);
    ASSERT_EQ(good.size(), 32u);

    struct Case {
        Bytes expected;
        xmlSecTransformStatus status;
    };
    // The three wrong values each miss by little: one bit in the last octet, one octet too few,
    // and the right digest followed by a zero octet, which only a length check tells apart.
    Bytes flipped = good;
    flipped[31] ^= 1;
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    const Case cases[] = {{good, xmlSecTransformStatusOk},
                          {flipped, xmlSecTransformStatusFail},
                          {shorter, xmlSecTransformStatusFail},
                          {longer, xmlSecTransformStatusFail}};
    for (const Case& c : cases) {
        xmlSecTransformCtx ctx;
        xmlSecTransformCtxInitialize(&ctx);
        xmlSecTransformPtr t = nullptr;
        Bytes out = digest(id, "abc", 0, xmlSecTransformOperationVerify, &t, &ctx);
        EXPECT_TRUE(out.empty());  // verification writes no output
        ASSERT_NE(t, nullptr);
        // A wrong value is a verdict (0 and status fail), not an error.
        EXPECT_EQ(xmlSecTransformVerify(t, c.expected.data(), (xmlSecSize)c.expected.size(), &ctx),
                  0);
        EXPECT_EQ(t->status, c.status);
        xmlSecTransformDestroy(t);
        xmlSecTransformCtxFinalize(&ctx);
    }
}

TEST(MSCryptoDigest, VerifyBeforeTheFinalChunkIsAnError) {
    xmlSecTransformId id = xmlSecMSCryptoTransformSha256GetKlass();
    xmlSecTransformPtr t = xmlSecTransformCreate(id);
    ASSERT_NE(t, nullptr);
    t->operation = xmlSecTransformOperationVerify;
    xmlSecTransformCtx ctx;
    xmlSecTransformCtxInitialize(&ctx);
    const xmlSecByte data[] = "abc";
    ASSERT_EQ(xmlSecBufferAppend(&t->inBuf, data, 3), 0);
    // The last flag is 0, so the digest is still open when verify is called.
    ASSERT_EQ(xmlSecTransformExecute(t, 0, &ctx), 0);
    Bytes value(32);
    // The length is right for SHA-256, so the missing final chunk is what is refused. The result
    // is -1 here, unlike the 0 of a mismatch.
    EXPECT_EQ(xmlSecTransformVerify(t, value.data(), 32, &ctx), -1);
    xmlSecTransformDestroy(t);
    xmlSecTransformCtxFinalize(&ctx);
}

}  // namespace
