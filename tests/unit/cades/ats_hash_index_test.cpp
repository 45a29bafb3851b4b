// The ats-hash-index-v3 and the archive hash input over a real signed message: the hashes equal
// openssl dgst over the certificates', CRLs' and attribute values' received bytes; the encoding
// leaves out the DEFAULT algorithm; stored indexes are matched as the message gains evidence.
#include "cades/stamp/ats_hash_index.h"

#include "cades/stamp/archive.h"
#include "der_edit.h"
#include "msg_util.h"

using namespace msg_test;
using CadesMsgArchiveSignatureImplNamespace::GetCertsFromSignedData;
using CadesMsgArchiveSignatureImplNamespace::GetCRLsFromSignedData;
using CadesMsgArchiveSignatureImplNamespace::PrepareArchiveTimestampV3HashData;

namespace {

Bytes bytes_of(const Trovane::CBlob& b) {
    return Bytes(b.pbData(), b.pbData() + b.cbData());
}

// The expected digests come from the openssl command line, so the index is checked against a
// separate implementation. With -binary the output file holds the raw digest, which compares
// directly with the hash bytes in the index.
Bytes dgst(const char* md, const Bytes& data) {
    std::string in = temp_path("dgst.in"), out = temp_path("dgst.out");
    write_file(in, data);
    EXPECT_TRUE(openssl(std::string("dgst -") + md + " -binary -out " + out + " " + in));
    return read_file(out);
}

// Builds the attribute by hand as a SEQUENCE of the encoded type and a SET of already encoded
// values, so a test can pass arbitrary value bytes in an order of its own choosing.
Bytes attribute(const char* oid, const std::vector<Bytes>& values) {
    Trovane::CBlob type;
    EXPECT_EQ(Asn1ArchiveUtils::GetEncodedObjId(oid, type), 0);
    return der_edit::constructed(0x30, {bytes_of(type), der_edit::constructed(0x31, values)});
}

// The parameter block is zeroed first, which leaves the signer index at 0, so the attribute goes
// to the first signer. A failed ASSERT leaves only this helper; the calling test carries on.
void add_unsigned(HCRYPTMSG m, const Bytes& attr) {
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{};
    p.cbSize = sizeof p;
    p.blob = {(DWORD)attr.size(), const_cast<BYTE*>(attr.data())};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p))
        << std::hex << CSP_GetLastError();
}

void add_blob(HCRYPTMSG m, DWORD ctrl, const Bytes& b) {
    CRYPT_DATA_BLOB blob{(DWORD)b.size(), const_cast<BYTE*>(b.data())};
    ASSERT_TRUE(CryptMsgControl(m, 0, ctrl, &blob)) << std::hex << CSP_GetLastError();
}

// The three values differ in length or tag, so their hashes differ too. They are added as A, B, C
// although DER sorting would put C first (tag 02 before 04), and the hashes are expected in that
// same A, B, C order.
const Bytes kValueA = {0x04, 0x01, 0xAA};
const Bytes kValueB = {0x04, 0x02, 0xBB, 0xBB};
const Bytes kValueC = {0x02, 0x01, 0x05};
const char* kAttrOid = "1.2.840.113549.1.9.16.2.23";

// An RSA signer's message with its certificate twice, the intermediate, a CRL, and one unsigned
// attribute with three values.
struct Fixture {
    Signer rsa{kSigners[3]};
    Bytes inter = read_file(pki("inter-rsa.der"));
    Bytes crl = read_file(pki("inter-rsa.crl"));
    Msg m;
    Fixture() {
        // A signing time, so that the encoder adds content-type and messageDigest too.
        Bytes time = {0x17, 0x0D, '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
        CRYPT_ATTR_BLOB value{(DWORD)time.size(), time.data()};
        CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>("1.2.840.113549.1.9.5"), 1, &value};
        Bytes signed_ =
            sign({rsa.info(1, &signingTime)}, {rsa.cert_blob()}, Bytes(50, 1), false, false);
        m = decode(signed_);
        // The order matters to the tests. The message already carries the signer's certificate
        // from signing, so after these two calls the list is signer, intermediate, signer. The
        // expected hash order and the positions deleted later rely on it.
        add_blob(m.get(), CMSG_CTRL_ADD_CERT, inter);
        add_blob(m.get(), CMSG_CTRL_ADD_CERT,
                 Bytes(rsa.cert->pbCertEncoded, rsa.cert->pbCertEncoded + rsa.cert->cbCertEncoded));
        add_blob(m.get(), CMSG_CTRL_ADD_CRL, crl);
        add_unsigned(m.get(), attribute(kAttrOid, {kValueA, kValueB, kValueC}));
    }
    ATL2::CCryptMsg handle() const {
        ATL2::CCryptMsg h;
        h.AttachCopy(m.get());
        return h;
    }
    // The index of the message as it stands now.
    void calculate(ATSHashIndexV3& index, const char* oid, Bytes& attrs) {
        ATL2::CCertStore certs = GetCertsFromSignedData(handle());
        ATL2::CCertStore crls = GetCRLsFromSignedData(handle());
        attrs = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
        index.SetHashAlgOID(oid);
        index.SetCertStore(certs);
        index.SetCRLStore(crls);
        index.SetUnsignedAttributes(reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data()));
        index.Calculate();
    }
};

Bytes encode(const ATSHashIndexV3& index) {
    Trovane::CBlob out;
    index.Encode(out);
    return bytes_of(out);
}

// Wraps the encodings as the values of one attribute and decodes it; a refusal leaves as an ATL
// exception. The blobs only point into values. The array address is taken after the last
// push_back, since growth would move it, and an empty list becomes a count of 0 with a null
// pointer.
void decode_into(ATSHashIndexV3& index, const std::vector<Bytes>& values) {
    std::vector<CRYPT_ATTR_BLOB> blobs;
    for (const Bytes& v : values) {
        blobs.push_back({(DWORD)v.size(), const_cast<BYTE*>(v.data())});
    }
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(kOidAtsHashIndexV3), (DWORD)blobs.size(),
                         blobs.empty() ? nullptr : blobs.data()};
    index.Decode(&attr);
}

TEST(CadesAtsHashIndex, HashesEqualOpensslOverReceivedBytes) {
    struct Case {
        const char* oid;
        const char* md;
        size_t elements;  // SHA-256 is the DEFAULT and is left out
    };
    // The encoding is an optional algorithm followed by the certificate, CRL and attribute hash
    // lists: three elements for SHA-256, four when the GOST algorithm has to be named.
    const Case cases[] = {{"2.16.840.1.101.3.4.2.1", "sha256", 3},
                          {"1.2.643.7.1.1.2.2", "md_gost12_256", 4}};
    Fixture f;
    Bytes signerCert(f.rsa.cert->pbCertEncoded,
                     f.rsa.cert->pbCertEncoded + f.rsa.cert->cbCertEncoded);
    Trovane::CBlob type;
    ASSERT_EQ(Asn1ArchiveUtils::GetEncodedObjId(kAttrOid, type), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        ATSHashIndexV3 index;
        Bytes attrs;
        f.calculate(index, c.oid, attrs);
        // The certificate listed twice is indexed once.
        std::vector<Bytes> certs;
        for (const auto& h : index.certificates()) {
            certs.push_back(bytes_of(h));
        }
        ASSERT_EQ(certs.size(), 2u);
        // The signer's second copy adds nothing, so the list signer, intermediate, signer gives
        // two hashes in order of first appearance.
        EXPECT_EQ(certs[0], dgst(c.md, signerCert));
        EXPECT_EQ(certs[1], dgst(c.md, f.inter));
        ASSERT_EQ(index.crls().size(), 1u);
        EXPECT_EQ(bytes_of(index.crls().front()), dgst(c.md, f.crl));
        // One hash per value, each over the encoded type and that value.
        std::vector<Bytes> values;
        for (const auto& h : index.unsignedAttrs()) {
            values.push_back(bytes_of(h));
        }
        ASSERT_EQ(values.size(), 3u);
        const Bytes* expected[] = {&kValueA, &kValueB, &kValueC};
        for (size_t i = 0; i < 3; ++i) {
            // For kValueA the input is the 13-byte encoded type followed by 04 01 AA, 16 bytes in
            // all. The SET header around the values is not hashed.
            Bytes input = bytes_of(type);
            input.insert(input.end(), expected[i]->begin(), expected[i]->end());
            EXPECT_EQ(values[i], dgst(c.md, input)) << i;
        }
        Bytes encoded = encode(index);
        std::vector<Bytes> elements = der_edit::elements(encoded);
        ASSERT_EQ(elements.size(), c.elements);
        // Read back, it is matched by the index it came from.
        ATSHashIndexV3 stored;
        decode_into(stored, {encoded});
        EXPECT_STREQ(stored.GetHashAlgOID(), c.oid);
        EXPECT_TRUE(index.IsValid(stored));
    }
}

TEST(CadesAtsHashIndex, EmptySourcesEncodeAsEmptySequences) {
    ATSHashIndexV3 index;
    index.SetHashAlgOID("1.2.643.7.1.1.2.3");
    index.Calculate();
    std::vector<Bytes> elements = der_edit::elements(encode(index));
    ASSERT_EQ(elements.size(), 4u);
    // Element 0 is the algorithm, present because it is not the default; the three lists after it
    // must each be 30 00 rather than be left out.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(elements[i], (Bytes{0x30, 0x00})) << i;
    }
}

TEST(CadesAtsHashIndex, StoredIndexStillMatchedAsEvidenceIsAdded) {
    Fixture f;
    ATSHashIndexV3 before;
    Bytes attrsBefore;
    f.calculate(before, "1.2.643.7.1.1.2.2", attrsBefore);
    ATSHashIndexV3 stored;
    decode_into(stored, {encode(before)});

    // More certificates, CRLs and attributes: still matched.
    add_blob(f.m.get(), CMSG_CTRL_ADD_CERT, read_file(pki("root-rsa.der")));
    add_blob(f.m.get(), CMSG_CTRL_ADD_CRL, read_file(pki("root-rsa.crl")));
    add_unsigned(f.m.get(), attribute(kOidArchiveTimeStampV3, {kValueA}));
    ATSHashIndexV3 grown;
    Bytes attrsGrown;
    f.calculate(grown, "1.2.643.7.1.1.2.2", attrsGrown);
    // The check runs from the stored index to the current one: hashes that only the grown message
    // has do not matter.
    EXPECT_TRUE(grown.IsValid(stored));

    // A certificate the stamp covered is gone (the intermediate, second of signer,
    // intermediate, signer again, root): no longer matched, whatever else matches.
    DWORD last = dword_param(f.m.get(), CMSG_CERT_COUNT_PARAM) - 1;
    DWORD second = 1;
    ASSERT_TRUE(CryptMsgControl(f.m.get(), 0, CMSG_CTRL_DEL_CERT, &last));
    ASSERT_TRUE(CryptMsgControl(f.m.get(), 0, CMSG_CTRL_DEL_CERT, &second));
    ATSHashIndexV3 shrunk;
    Bytes attrsShrunk;
    f.calculate(shrunk, "1.2.643.7.1.1.2.2", attrsShrunk);
    EXPECT_FALSE(shrunk.IsValid(stored));
}

TEST(CadesAtsHashIndex, DecodeRefusals) {
    Fixture f;
    ATSHashIndexV3 index;
    Bytes attrs;
    f.calculate(index, "1.2.643.7.1.1.2.2", attrs);
    Bytes good = encode(index);
    // The GOST algorithm is written out, so elems has four entries: algorithm, certificates, CRLs,
    // attributes. The cases below index up to elems[3], which SHA-256 would not provide.
    std::vector<Bytes> elems = der_edit::elements(good);
    struct Case {
        const char* name;
        std::vector<Bytes> values;
        HRESULT hr;
    };
    // An hr of 0 means that any failing code will do; otherwise the exact code is required. Two
    // and five elements fall just outside the allowed three or four, and the last case puts an
    // INTEGER where a hash belongs.
    const Case cases[] = {
        {"no value", {}, CRYPT_E_ASN1_ERROR},
        {"two values", {good, good}, CRYPT_E_ASN1_ERROR},
        {"two elements", {der_edit::constructed(0x30, {elems[1], elems[2]})}, CRYPT_E_ASN1_ERROR},
        {"five elements",
         {der_edit::constructed(0x30, {elems[0], elems[1], elems[2], elems[3], elems[3]})},
         CRYPT_E_ASN1_ERROR},
        {"not a sequence", {Bytes{0x04, 0x00}}, 0},
        {"hash not an octet string",
         {der_edit::constructed(
             0x30, {elems[0], der_edit::constructed(0x30, {Bytes{0x02, 0x01, 0x01}}), elems[2],
                    elems[3]})},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ATSHashIndexV3 stored;
        try {
            decode_into(stored, c.values);
            ADD_FAILURE() << "accepted";
        } catch (const ATL::CAtlException& e) {
            if (c.hr != 0) {
                EXPECT_EQ((HRESULT)e.m_hr, c.hr);
            } else {
                EXPECT_LT((HRESULT)e.m_hr, 0);
            }
        }
    }
    // A stored list that repeats a hash is matched by one equal hash.
    ATSHashIndexV3 repeated;
    // The signer's hash appears twice and the intermediate's not at all, while index holds one of
    // each. The match therefore depends on presence, not on equal counts or positions.
    Bytes certs = der_edit::constructed(
        0x30, {der_edit::elements(elems[1])[0], der_edit::elements(elems[1])[0]});
    decode_into(repeated, {der_edit::constructed(0x30, {elems[0], certs, elems[2], elems[3]})});
    EXPECT_TRUE(index.IsValid(repeated));
}

TEST(CadesArchiveHashInput, PiecesFromTheSignerInfoAndUntouchedByUnsignedAttributes) {
    Fixture f;
    Bytes signer = param(f.m.get(), CMSG_ENCODED_SIGNER);
    // The length is passed explicitly because the encoding is binary and may contain zero bytes.
    ATL::CStringA encodedSigner(reinterpret_cast<const char*>(signer.data()), (int)signer.size());
    ATL::CStringA contentType("1.2.840.113549.1.7.1");
    Trovane::CBlob hashIndex;
    hashIndex.assign(kValueB.data(), kValueB.size());
    ToHashBlobPair pair;
    ASSERT_EQ(PrepareArchiveTimestampV3HashData(contentType, encodedSigner, hashIndex, pair), S_OK);
    EXPECT_TRUE(pair.first.empty());
    Bytes input = bytes_of(pair.second);

    // 06 09 <id-data>, the messageDigest value, version..signature as received, the index.
    std::vector<Bytes> fields = der_edit::elements(signer);
    Bytes expected = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    Bytes attrs = param(f.m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
    const auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    const CRYPT_ATTRIBUTE* md = CertFindAttribute("1.2.840.113549.1.9.4", a->cAttr, a->rgAttr);
    ASSERT_NE(md, nullptr);
    // Skips the tag and the one-byte length of the OCTET STRING; a 32-byte digest, for example, is
    // stored as 04 20 and then the digest. This holds for digests shorter than 128 bytes.
    expected.insert(expected.end(), md->rgValue[0].pbData + 2,
                    md->rgValue[0].pbData + md->rgValue[0].cbData);
    // Fields 0 to 5 are version, signer identifier, digest algorithm, signed attributes, signature
    // algorithm and signature. Unsigned attributes would come next and stay out of the input, so
    // adding them later does not change it.
    for (size_t i = 0; i < 6; ++i) {
        expected.insert(expected.end(), fields[i].begin(), fields[i].end());
    }
    expected.insert(expected.end(), kValueB.begin(), kValueB.end());
    EXPECT_EQ(input, expected);

    // A SignerInfo without a messageDigest is refused and leaves the pair as it was.
    Bytes noAttrs =
        der_edit::constructed(0x30, {fields[0], fields[1], fields[2], fields[4], fields[5]});
    // The SignerInfo above omits fields[3], the signed attributes, which is where messageDigest is
    // carried. The already filled pair is passed again so that a partial write before the refusal
    // would show.
    ATL::CStringA bare(reinterpret_cast<const char*>(noAttrs.data()), (int)noAttrs.size());
    EXPECT_EQ(PrepareArchiveTimestampV3HashData(contentType, bare, hashIndex, pair),
              CRYPT_E_BAD_MSG);
    EXPECT_EQ(bytes_of(pair.second), expected);
}

}  // namespace
