// Messages here: received bytes kept through parameters, controls, the message store and
// re-encoding; signed attributes in received and in DER order; control round trips that still
// verify (openssl too); parameter outputs; handles; the content of a streamed encoding.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "asn1rt/asn1rt.h"
#include "capi/cert/cert_impl.h"
#include "der_edit.h"
#include "msg_util.h"
#include "support/support.h"
#include "support/work.h"

using namespace msg_test;

namespace {

const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'e', 'x', 't'};

// Builds one DER element with its length in the shortest form. Content below 128 octets takes one
// length octet, below 256 takes 81 and one octet, and longer content takes 82 and two octets: 300
// octets give 82 01 2C. Content has to stay below 65536 octets, as two length octets hold no more.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back((uint8_t)n);
    } else if (n < 0x100) {
        // From 128 octets on the length needs the long form, because bit 7 of the first length
        // octet marks it: 200 octets are written as 81 C8, while a bare C8 would read as a count
        // of 72 further length octets.
        out.insert(out.end(), {0x81, (uint8_t)n});
    } else {
        out.insert(out.end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins encodings in the order given and adds no header, so the result is the content for an
// enclosing tlv() rather than an element itself. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// An AlgorithmIdentifier with the OID alone and no NULL parameters. It stands ahead of
// kSigningCertV2 because that constant copies it while it is initialised, and objects of one
// source file are initialised in the order of their definitions.
const Bytes kSha256Alg =
    tlv(0x30, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});

// Both arguments are whole elements, the OID with its own header included. The SET holds exactly
// one value, which is what value_of() relies on to take the value out again.
Bytes attribute(const Bytes& oid, const Bytes& value) {
    return tlv(0x30, cat({oid, tlv(0x31, value)}));
}

// signing-certificate-v2 whose ESSCertIDv2 writes the DEFAULT hash algorithm (SHA-256) out.
const Bytes kSigningCertV2 =
    attribute({0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F},
              tlv(0x30, tlv(0x30, tlv(0x30, cat({kSha256Alg, tlv(0x04, Bytes(32, 0xAB))})))));

// revocation-values with one BasicOCSPResponse whose ResponseData writes version v1 out.
const Bytes kRevocationValues = attribute(
    {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x18},
    tlv(0x30,
        tlv(0xA1, tlv(0x30, tlv(0x30, cat({tlv(0x30, cat({tlv(0xA0, {0x02, 0x01, 0x00}),
                                                          tlv(0xA2, tlv(0x04, Bytes(20, 0x11))),
                                                          tlv(0x18, Bytes{'2', '0', '2', '5', '0',
                                                                          '6', '0', '1', '1', '2',
                                                                          '0', '0', '0', '0', 'Z'}),
                                                          tlv(0x30, {})})),
                                           tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00}),
                                           tlv(0x03, Bytes{0x00, 0x01, 0x02})}))))));

// A certificate of the test PKI rewritten with an explicit version field of v1 (DEFAULT).
Bytes explicit_v1_cert() {
    // Turns the version of an existing certificate into an explicit v1 by changing one octet, so
    // no enclosing length has to be adjusted. DER leaves a DEFAULT value out, so an encoder that
    // rebuilt the certificate would drop this five-octet field, and a byte comparison would show
    // it. The certificate's own signature no longer matches these bytes, which does not matter
    // where they are just compared.
    Bytes c = capi_test::pki("signer-rsa.der");
    const Bytes v3{0xA0, 0x03, 0x02, 0x01, 0x02};
    auto it = std::search(c.begin(), c.end(), v3.begin(), v3.end());
    EXPECT_NE(it, c.end());
    it[4] = 0x00;
    return c;
}

// A whole UTCTime element: two header octets and 13 characters make the 15. The literal is split
// after \x0d because a hex escape takes in as many hex digits as follow it, so the 2 and 5 of the
// date would otherwise become part of the escape.
CRYPT_ATTR_BLOB kTimeValue{15, (BYTE*)"\x17\x0d"
                               "250601120000Z"};
// Refers to kTimeValue by pointer and does not copy it, so the two have to live equally long; both
// last for the whole program.
CRYPT_ATTRIBUTE kSigningTime{(LPSTR)szOID_RSA_signingTime, 1, &kTimeValue};

// One signer, its certificate and a message encoded whole, not streamed. Three signed attributes
// come out of the single one given here, as the encoder adds the content type and the message
// digest that CMS requires beside it. Tests below count on that three.
Bytes signed_with_attrs(const Signer& s, bool detached = false) {
    return sign({s.info(1, &kSigningTime)}, {s.cert_blob()}, kContent, detached, false);
}

// Flattens an attribute view into its values, attribute by attribute and value by value. The OIDs
// are dropped, so two attributes of one value look the same as one attribute of two. The values
// are copied because the view's pointers lead into the local buffer.
std::vector<Bytes> attr_values(HCRYPTMSG m, DWORD param, DWORD signer = 0) {
    Bytes buf = msg_test::param(m, param, signer);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
    std::vector<Bytes> out;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        for (DWORD v = 0; v < attrs->rgAttr[i].cValue; ++v) {
            const CRYPT_ATTR_BLOB& b = attrs->rgAttr[i].rgValue[v];
            out.emplace_back(b.pbData, b.pbData + b.cbData);
        }
    }
    return out;
}

// Skips the headers by arithmetic instead of parsing. For kSigningCertV2 the outer length 0x44 is
// short, so no extra length octets count; the OID has 11 content octets, which puts the SET at 2 +
// 2 + 11 = 15. Its header takes two octets, and the value runs from offset 17 to the end at 70.
Bytes value_of(const Bytes& attr) {
    // The single value of the fixtures: after the OID and the SET header (short lengths there).
    size_t oidEnd = 2 + (attr[1] & 0x80 ? (attr[1] & 0x7F) : 0) + 2 +
                    attr[3 + (attr[1] & 0x80 ? (attr[1] & 0x7F) : 0)];
    // The SET may have a long length as well: with 81 the header is 2 + 1 = 3 octets. Taking
    // everything up to the end as the value is right only for an attribute whose SET has a single
    // member.
    size_t setHeader = attr[oidEnd + 1] & 0x80 ? 2 + (attr[oidEnd + 1] & 0x7F) : 2;
    return Bytes(attr.begin() + (long)(oidEnd + setHeader), attr.end());
}

// Two attribute views agree: oids, and every value byte for byte, in order.
void expect_same_attributes(const Bytes& view, const CRYPT_ATTRIBUTES& decoded) {
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(view.data());
    // The counts are asserted before the loop, which indexes both arrays by the first one's count.
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_EQ(attrs->cAttr, decoded.cAttr);
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
        const CRYPT_ATTRIBUTE& b = decoded.rgAttr[i];
        EXPECT_STREQ(a.pszObjId, b.pszObjId);
        // Stops before the value loop for the same reason: it walks both value arrays by the first
        // one's count.
        ASSERT_EQ(a.cValue, b.cValue);
        for (DWORD v = 0; v < a.cValue; ++v) {
            EXPECT_EQ(Bytes(a.rgValue[v].pbData, a.rgValue[v].pbData + a.rgValue[v].cbData),
                      Bytes(b.rgValue[v].pbData, b.rgValue[v].pbData + b.rgValue[v].cbData));
        }
    }
}

// Every byte of an attribute view laid out from the received attributes is written, padding
// included: laid out into the same buffer once filled with 0xAA and once with zeros, it comes out
// the same.
void expect_every_byte_written(HCRYPTMSG m, DWORD type) {
    DWORD n = 0;
    ASSERT_TRUE(CryptMsgGetParam(m, type, 0, nullptr, &n)) << std::hex << CSP_GetLastError();
    // Both passes lay the view out in this same buffer. The view holds pointers into its own
    // buffer, so two different buffers would give different bytes even for a complete layout.
    Bytes buf(n);
    Bytes views[2];
    for (BYTE fill : {BYTE(0xAA), BYTE(0)}) {
        // A byte that the layout skips keeps the fill, 0xAA in one pass and 0 in the other, and so
        // shows up as a difference between the two copies.
        std::fill(buf.begin(), buf.end(), fill);
        DWORD got = n;
        ASSERT_TRUE(CryptMsgGetParam(m, type, 0, buf.data(), &got));
        // The comparison picks the slot: the 0xAA pass goes to views[0], the zero pass to
        // views[1].
        views[fill == 0] = Bytes(buf.begin(), buf.begin() + got);
    }
    EXPECT_EQ(views[0], views[1]);
}

// A signer's attribute parameters (laid out from what the message read) are what the decoder of
// its whole SignerInfo reads: for a signer made here (its signed attributes given out of DER
// order), read back, and given unsigned attributes, one value of indefinite length among them.
TEST(MsgAttributeViews, AgreeWithTheSignerInfoDecoding) {
    Signer s(kSigners[3]);
    CRYPT_ATTR_BLOB nullValue{2, (BYTE*)"\x05\x00"};
    // The order here is deliberately not the DER one. The second attribute encodes to 30 09 and so
    // on, the signing time to 30 1C, and a DER SET OF puts the smaller encoding first.
    CRYPT_ATTRIBUTE given[2] = {kSigningTime, {(LPSTR) "1.2.3.4", 1, &nullValue}};
    CMSG_SIGNER_ENCODE_INFO signer = s.info(2, given);
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    // Opened by hand instead of through sign(), since the encoding message itself is one of the
    // rows below and has to stay open for its parameters to be read.
    Msg made(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    ASSERT_NE(made, nullptr) << std::hex << CSP_GetLastError();
    ASSERT_TRUE(CryptMsgUpdate(made.get(), kContent.data(), (DWORD)kContent.size(), TRUE));
    // On a message opened to encode, CMSG_CONTENT_PARAM yields the finished encoding, whereas on a
    // decoded one it yields the inner content.
    Msg read = decode(param(made.get(), CMSG_CONTENT_PARAM));
    const Bytes indefinite =
        attribute({0x06, 0x03, 0x2A, 0x03, 0x05}, {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00});
    for (const Bytes& a : {kSigningCertV2, kRevocationValues, indefinite}) {
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {(DWORD)a.size(), (BYTE*)a.data()}};
        ASSERT_TRUE(CryptMsgControl(read.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p))
            << std::hex << CSP_GetLastError();
    }
    // Read back, the unsigned attributes are in DER order, as the SignerInfo decoder sees them.
    Msg again = decode(param(read.get(), CMSG_ENCODED_MESSAGE));
    // The same bytes are decoded a second time so that the deletion below changes this message and
    // leaves `again` with its three attributes.
    Msg definiteOnly = decode(param(read.get(), CMSG_ENCODED_MESSAGE));
    Bytes view = param(definiteOnly.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* unauth = reinterpret_cast<const CRYPT_ATTRIBUTES*>(view.data());
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, 0, 0};
    // The position is looked up because re-encoding reorders the set, so the attribute need not be
    // last although it was added last. Were it missing, the index would end equal to the count and
    // the deletion below would be refused.
    while (del.dwUnauthAttrIndex < unauth->cAttr &&
           std::string(unauth->rgAttr[del.dwUnauthAttrIndex].pszObjId) != "1.2.3.5") {
        ++del.dwUnauthAttrIndex;
    }
    ASSERT_TRUE(CryptMsgControl(definiteOnly.get(), 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
    struct Row {
        const char* name;
        HCRYPTMSG msg;
        // The number of unsigned attributes expected: none on the message made here, three after
        // the additions, two once the one of indefinite length is deleted.
        DWORD unsignedCount;
    } rows[] = {
        {"made here", made.get(), 0},
        {"read back", again.get(), 3},
        {"definite lengths only", definiteOnly.get(), 2},
    };
    // For each row the whole SignerInfo is decoded first and serves as the reference for the
    // separate attribute parameters of the same message.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes cms = param(r.msg, CMSG_CMS_SIGNER_INFO_PARAM);
        const auto* whole = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(cms.data());
        // Two attributes given and two added by the encoder.
        ASSERT_EQ(whole->AuthAttrs.cAttr, 4u);
        expect_same_attributes(param(r.msg, CMSG_SIGNER_AUTH_ATTR_PARAM), whole->AuthAttrs);
        // The fill check concerns views laid out from received attributes, so the message opened
        // to encode is left out of it.
        if (r.msg != made.get()) {
            expect_every_byte_written(r.msg, CMSG_SIGNER_AUTH_ATTR_PARAM);
        }
        ASSERT_EQ(whole->UnauthAttrs.cAttr, r.unsignedCount);
        // Without unsigned attributes the parameter is an error, CRYPT_E_ATTRIBUTES_MISSING, and
        // no empty view, so it may not be asked for in the row that has none.
        if (r.unsignedCount > 0) {
            expect_same_attributes(param(r.msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM), whole->UnauthAttrs);
            // The row that still carries the value of indefinite length is compared by value
            // alone; the byte fill check runs where the unsigned attributes all have definite
            // lengths.
            if (r.msg == definiteOnly.get()) {
                expect_every_byte_written(r.msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
            }
        }
    }
}

TEST(MsgReceivedBytes, ExplicitDefaultsSurviveParamsStoreAndReencoding) {
    Signer s(kSigners[3]);
    Msg m = decode(signed_with_attrs(s));
    // Taken before any control runs, as the reference for the signed part of the signer at the
    // end.
    Bytes signerBefore = param(m.get(), CMSG_ENCODED_SIGNER);
    for (const Bytes& a : {kSigningCertV2, kRevocationValues}) {
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {(DWORD)a.size(), (BYTE*)a.data()}};
        ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p))
            << std::hex << CSP_GetLastError();
    }
    // This certificate differs from the one already in the message by a single octet, so the count
    // of two below also shows that it is kept as a certificate of its own.
    Bytes v1 = explicit_v1_cert();
    CRYPT_DATA_BLOB certBlob{(DWORD)v1.size(), v1.data()};
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &certBlob));

    // Decoding the re-encoded message makes the checks below see what a receiver would, not state
    // left over in `m` from the controls.
    Msg again = decode(param(m.get(), CMSG_ENCODED_MESSAGE));
    EXPECT_EQ(verify(again.get(), 0, s.cert.get()), 0u);
    std::vector<Bytes> values = attr_values(again.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    ASSERT_EQ(values.size(), 2u);
    // Either order is accepted, since re-encoding may reorder the set of attributes; what counts
    // is that both values come back octet for octet.
    EXPECT_TRUE(
        (values[0] == value_of(kSigningCertV2) && values[1] == value_of(kRevocationValues)) ||
        (values[1] == value_of(kSigningCertV2) && values[0] == value_of(kRevocationValues)));
    ASSERT_EQ(dword_param(again.get(), CMSG_CERT_COUNT_PARAM), 2u);
    // The position of the added certificate is not assumed either, so both places are searched.
    bool found = false;
    for (DWORD i = 0; i < 2; ++i) {
        found = found || param(again.get(), CMSG_CERT_PARAM, i) == v1;
    }
    EXPECT_TRUE(found);
    // The signed part of the signer is as signed: only its unsigned attributes changed.
    Bytes signerAfter = param(again.get(), CMSG_ENCODED_SIGNER);
    // The first four octets are the outer header, 30 82 and a two-octet length, and have to
    // differ: the two attributes of 70 and 95 octets plus a three-octet header make the signer 168
    // octets longer. The 296 octets after it must be unchanged.
    EXPECT_EQ(Bytes(signerAfter.begin() + 4, signerAfter.begin() + 300),
              Bytes(signerBefore.begin() + 4, signerBefore.begin() + 300));

    // The message store hands out the received certificate bytes.
    capi_test::Store store(
        CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, CERT_STORE_READONLY_FLAG, again.get()));
    ASSERT_NE(store, nullptr) << std::hex << CSP_GetLastError();
    int matches = 0, count = 0;
    // CertEnumCertificatesInStore releases the context passed in as the previous one and returns
    // null at the end, so a loop that runs through has nothing left to free.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store.get(), c)) {
        ++count;
        matches += Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == v1 ? 1 : 0;
    }
    EXPECT_EQ(count, 2);
    // Exactly one match: the other certificate is the signer's unchanged one, which still has its
    // original version octet.
    EXPECT_EQ(matches, 1);
    // Read-only as asked.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store.get(), kEnc, s.cert->pbCertEncoded,
                                                  s.cert->cbCertEncoded, CERT_STORE_ADD_ALWAYS,
                                                  nullptr));
}

// A received signer's pieces (identifier, algorithms, signed attributes, signature) are read from
// the message's own bytes: the caller's input may be overwritten once the update returns. One
// signer named by issuer and serial, one by key identifier, whose PKCS #7 form is made from a copy
// of the signer; a signer changed by a control is encoded again from the same pieces.
TEST(MsgReceivedBytes, SignerPiecesOutliveTheCallersInput) {
    Signer s(kSigners[3]);
    Bytes ski = capi_test::ski_of(s.cert.get());
    CMSG_SIGNER_ENCODE_INFO byKeyId = s.info(1, &kSigningTime);
    // The key identifier shares a union with issuer and serial, so the choice and the blob have to
    // be set together. The blob points at `ski`, which therefore has to live until sign() has run.
    byKeyId.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    byKeyId.SignerId.KeyId = {(DWORD)ski.size(), ski.data()};
    const Bytes der =
        sign({s.info(1, &kSigningTime), byKeyId}, {s.cert_blob()}, kContent, false, false);
    // Decoded from `der`, which stays untouched, so its parameters are the reference for the
    // message whose input is destroyed.
    Msg reference = decode(der);
    Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
    {
        // The input is a separate copy that lives only in this block. It is overwritten and then
        // freed before the first parameter is read, so a piece still pointing into it would yield
        // 0xA5 octets or read freed memory.
        Bytes input = der;
        ASSERT_TRUE(CryptMsgUpdate(m.get(), input.data(), (DWORD)input.size(), TRUE))
            << std::hex << CSP_GetLastError();
        std::fill(input.begin(), input.end(), 0xA5);
    }
    EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), der);
    auto hash_oid = [](HCRYPTMSG h, DWORD i) {
        Bytes b = param(h, CMSG_SIGNER_HASH_ALGORITHM_PARAM, i);
        return std::string(reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(b.data())->pszObjId);
    };
    // The fields are copied into vectors because the view's pointers lead into the local buffer,
    // which is gone on return. Each list has the same five entries in the same order, so two
    // signers can be compared with one equality.
    auto pkcs7 = [](HCRYPTMSG h, DWORD i) {
        Bytes b = param(h, CMSG_SIGNER_INFO_PARAM, i);
        const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(b.data());
        return std::vector<Bytes>{
            capi_test::blob_bytes(si->Issuer), capi_test::blob_bytes(si->SerialNumber),
            capi_test::blob_bytes(si->EncryptedHash),
            capi_test::blob_bytes(si->HashEncryptionAlgorithm.Parameters),
            Bytes(si->HashAlgorithm.pszObjId,
                  si->HashAlgorithm.pszObjId + std::strlen(si->HashAlgorithm.pszObjId))};
    };
    // A signer named by key identifier gives one entry and one named by issuer and serial gives
    // two, so the two kinds can never compare equal by accident.
    auto cert_id = [](HCRYPTMSG h, DWORD i) {
        Bytes b = param(h, CMSG_SIGNER_CERT_ID_PARAM, i);
        const auto* id = reinterpret_cast<const CERT_ID*>(b.data());
        if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
            return std::vector<Bytes>{capi_test::blob_bytes(id->KeyId)};
        }
        return std::vector<Bytes>{capi_test::blob_bytes(id->IssuerSerialNumber.Issuer),
                                  capi_test::blob_bytes(id->IssuerSerialNumber.SerialNumber)};
    };
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Three parameters of different origin: the signature octets alone, the whole SignerInfo,
        // and the digest computed over the content.
        for (DWORD p : {CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER, CMSG_COMPUTED_HASH_PARAM}) {
            EXPECT_EQ(param(m.get(), p, i), param(reference.get(), p, i)) << p;
        }
        EXPECT_EQ(hash_oid(m.get(), i), s.sc->hashOid);
        EXPECT_EQ(pkcs7(m.get(), i), pkcs7(reference.get(), i));
        EXPECT_EQ(cert_id(m.get(), i), cert_id(reference.get(), i));
        EXPECT_EQ(verify(m.get(), i, s.cert.get()), 0u);
    }
    // The signers are in DER order: one of them is named by its key identifier.
    EXPECT_TRUE(cert_id(m.get(), 0) == std::vector<Bytes>{ski} ||
                cert_id(m.get(), 1) == std::vector<Bytes>{ski});
    // A changed signer is encoded from its pieces: the signature still holds.
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{
        sizeof add, 1, {(DWORD)kSigningCertV2.size(), (BYTE*)kSigningCertV2.data()}};
    // The attribute goes to signer 1, the last one. It makes that signer's encoding longer, and a
    // greater length sorts later in a DER SET OF, so the signer stays last and the indexes below
    // still match those of the reference.
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add))
        << std::hex << CSP_GetLastError();
    Msg again = decode(param(m.get(), CMSG_ENCODED_MESSAGE));
    for (DWORD i = 0; i < 2; ++i) {
        EXPECT_EQ(verify(again.get(), i, s.cert.get()), 0u) << i;
        // Equal signature octets show that the signer was put together again from its pieces and
        // not signed afresh.
        EXPECT_EQ(param(again.get(), CMSG_ENCRYPTED_DIGEST, i),
                  param(reference.get(), CMSG_ENCRYPTED_DIGEST, i));
    }
    EXPECT_EQ(attr_values(again.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 1),
              std::vector<Bytes>{value_of(kSigningCertV2)});
}

// The certificates of a message store, by their bytes.
std::vector<Bytes> store_certs(HCRYPTMSG m) {
    std::vector<Bytes> out;
    // A new store is opened on each call and closed on return, so a caller comparing results
    // across calls sees what a fresh open shows. The returned bytes are copies that outlive it.
    capi_test::Store store(CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, m));
    EXPECT_NE(store, nullptr) << std::hex << CSP_GetLastError();
    // The check above does not stop the function, so a store that failed to open has to skip the
    // enumeration; the result is then empty.
    for (PCCERT_CONTEXT c = store ? CertEnumCertificatesInStore(store.get(), nullptr) : nullptr;
         c != nullptr; c = CertEnumCertificatesInStore(store.get(), c)) {
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    return out;
}

// Every store opened on a message shares one parse of each of its elements, even where the kept
// parses of the process hold none (a bag larger than they hold); a change of the message's
// certificates is what the next store shows.
TEST(MsgStore, ElementsParsedOncePerMessageAndFollowChanges) {
    // With a limit of one byte no parsed element fits into the kept parses of the process, so any
    // sharing measured below must come from the message itself.
    ASSERT_EQ(support_registry_set_long("\\config\\cert\\ParsedCacheBytes", 1), 0);
    Signer s(kSigners[3]);
    Msg m = decode(signed_with_attrs(s));
    for (const char* name : {"inter-rsa.der", "root-rsa.der", "inter-rsa.crl"}) {
        Bytes b = capi_test::pki(name);
        CRYPT_DATA_BLOB blob{(DWORD)b.size(), b.data()};
        ASSERT_TRUE(CryptMsgControl(
            m.get(), 0, name[std::strlen(name) - 1] == 'l' ? CMSG_CTRL_ADD_CRL : CMSG_CTRL_ADD_CERT,
            &blob));
    }
    // The signer's certificate, two more certificates and one CRL: four elements.
    const DWORD elements =
        dword_param(m.get(), CMSG_CERT_COUNT_PARAM) + dword_param(m.get(), CMSG_CRL_COUNT_PARAM);
    ASSERT_GE(elements, 3u);
    // Read after the additions, so that parsing done by the controls does not enter the
    // difference.
    const uint64_t parsed = trv::work::Read(trv::work::Event::kElementsParsed);
    for (int open = 0; open < 3; ++open) {
        EXPECT_EQ(store_certs(m.get()).size(), dword_param(m.get(), CMSG_CERT_COUNT_PARAM));
    }
    // Three opens, yet the count rises by the number of elements, four and not twelve. The CRL is
    // counted as well, although store_certs() lists just certificates.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kElementsParsed) - parsed, elements);

    Bytes added = capi_test::pki("root-gost.der");
    CRYPT_DATA_BLOB blob{(DWORD)added.size(), added.data()};
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &blob));
    std::vector<Bytes> certs = store_certs(m.get());
    EXPECT_EQ(certs.size(), dword_param(m.get(), CMSG_CERT_COUNT_PARAM));
    EXPECT_NE(std::find(certs.begin(), certs.end(), added), certs.end());
    // Its bytes are read before the deletion, because index 0 names another certificate
    // afterwards.
    Bytes first = param(m.get(), CMSG_CERT_PARAM, 0);
    DWORD zero = 0;
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_DEL_CERT, &zero));
    certs = store_certs(m.get());
    EXPECT_EQ(certs.size(), dword_param(m.get(), CMSG_CERT_COUNT_PARAM));
    EXPECT_EQ(std::find(certs.begin(), certs.end(), first), certs.end());
    // The setting is not tied to this message, so it is removed again and does not stay in force
    // after the test.
    support_registry_delete_value("\\config\\cert\\ParsedCacheBytes");
}

// What a caller keeps with a message is handed back to it, one taker at a time, while the
// message's certificates and CRLs stay as they were when it was made; a change of either, a value
// kept twice, a stale state or the message's close frees it, each exactly once.
TEST(MsgKept, HandedBackWhileTheCertificatesAndCrlsStayAsTheyWere) {
    // Static because Value::Free is a plain function called with the value alone: it has no
    // context argument and cannot reach the test's local variables.
    static std::vector<int> freed;
    // Static storage keeps its contents if the test runs more than once in a process, so it starts
    // by emptying the list.
    freed.clear();
    struct Value {
        static void WINAPI Free(void* v) {
            // The number is noted before the object goes, so the tests can tell which value was
            // freed, how often and in what order.
            freed.push_back(*static_cast<int*>(v));
            delete static_cast<int*>(v);
        }
    };
    // A tag is known by its address. Both hold the same zero, and yet the values kept under them
    // are independent.
    const char tag = 0, otherTag = 0;
    Signer s(kSigners[3]);
    Msg m = decode(signed_with_attrs(s));
    // Takes what is kept under a tag and owns it from then on, so it deletes the object itself
    // without an entry in `freed`. It returns 0 for nothing kept, which is why every value kept in
    // this test is nonzero.
    auto take = [&](const void* t, ULONGLONG* state) {
        // Starts as a non-null pointer so that a null seen after the call must have been written
        // by the call.
        void* kept = reinterpret_cast<void*>(1);
        EXPECT_TRUE(TrvCryptMsgTakeKept(m.get(), t, &kept, state))
            << std::hex << CSP_GetLastError();
        int value = kept != nullptr ? *static_cast<int*>(kept) : 0;
        delete static_cast<int*>(kept);
        return value;
    };
    ULONGLONG state = 0, again = 0;
    // Nothing is kept yet, but the call still yields the state of the certificates and CRLs, which
    // TrvCryptMsgKeep needs to judge whether a value is current.
    EXPECT_EQ(take(&tag, &state), 0);
    ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &tag, new int(1), state, Value::Free));
    ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &otherTag, new int(2), state, Value::Free));
    // A second value under the tag: the first one stays.
    ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &tag, new int(3), state, Value::Free));
    // The call succeeded although the value was not kept: ownership passes to the message in
    // either case, and it frees what it does not hold. The caller must not delete the object after
    // it.
    EXPECT_EQ(freed, std::vector<int>{3});
    EXPECT_EQ(take(&tag, &again), 1);
    EXPECT_EQ(again, state);
    EXPECT_EQ(take(&tag, &again), 0);  // handed over: the message holds it no longer

    // Each change of the certificates or CRLs: a value made before it is freed, not handed back.
    struct Change {
        const char* name;
        DWORD control;
        const char* file;
    } changes[] = {
        {"certificate added", CMSG_CTRL_ADD_CERT, "inter-rsa.der"},
        {"CRL added", CMSG_CTRL_ADD_CRL, "inter-rsa.crl"},
        {"certificate deleted", CMSG_CTRL_DEL_CERT, nullptr},
    };
    int next = 10;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // Brings `state` up to date after the previous round's change; with an old state the value
        // below would be freed at once instead of being kept.
        take(&tag, &state);
        freed.clear();
        ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &tag, new int(next), state, Value::Free));
        Bytes b = c.file != nullptr ? capi_test::pki(c.file) : Bytes();
        CRYPT_DATA_BLOB blob{(DWORD)b.size(), b.data()};
        DWORD zero = 0;
        // The argument's type depends on the control: adding takes a blob with the encoding,
        // deleting takes a pointer to the index.
        ASSERT_TRUE(CryptMsgControl(m.get(), 0, c.control,
                                    c.file != nullptr ? (const void*)&blob : (const void*)&zero));
        EXPECT_EQ(take(&tag, &again), 0);
        EXPECT_NE(again, state);
        // In the first round 10 is kept, the certificate is added, and the take finds nothing
        // because the state has moved on. By then 10 has been freed exactly once.
        EXPECT_EQ(freed, std::vector<int>{next});
        // Made before the change, kept after it: freed at once.
        ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &tag, new int(next + 1), state, Value::Free));
        // In the first round the list now reads 10, 11: the late value never got to be held.
        EXPECT_EQ(freed, (std::vector<int>{next, next + 1}));
        // Rounds use 10 and 11, 20 and 21, 30 and 31, so a value freed in the wrong round could
        // not pass for the right one.
        next += 10;
    }
    // Other calls on the message keep it: a duplicate handle shares it; the last close frees it.
    take(&tag, &state);
    ASSERT_TRUE(TrvCryptMsgKeep(m.get(), &tag, new int(100), state, Value::Free));
    EXPECT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
    HCRYPTMSG dup = CryptMsgDuplicate(m.get());
    ASSERT_NE(dup, nullptr);
    freed.clear();
    // Closes one of two handles. The message lives on through the duplicate, so nothing may be
    // freed yet.
    m.reset();
    EXPECT_TRUE(freed.empty());
    void* kept = nullptr;
    ASSERT_TRUE(TrvCryptMsgTakeKept(dup, &tag, &kept, &again));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*static_cast<int*>(kept), 100);
    // The same object is handed back with the state from the take just before, so the message
    // holds it again and the close below has to free it.
    ASSERT_TRUE(TrvCryptMsgKeep(dup, &tag, kept, again, Value::Free));
    EXPECT_TRUE(CryptMsgClose(dup));
    // The order in which closing frees the values of different tags is not part of what is
    // checked.
    std::sort(freed.begin(), freed.end());
    // The 2 was kept under the other tag before the certificates changed. The checks in the loop
    // found no 2 among the freed values, so an outdated value that nobody asks for again is freed
    // at the close at the latest.
    EXPECT_EQ(freed, (std::vector<int>{2, 100}));

    // Refusals: a closed handle, a null tag or output; a value refused is freed.
    freed.clear();
    // Cleared so that the code read below must come from the refused call.
    CSP_SetLastError(0);
    EXPECT_FALSE(TrvCryptMsgTakeKept(dup, &tag, &kept, &again));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // Even with a handle that no longer names a message the value is taken over and freed, so a
    // caller needs no cleanup of its own on failure.
    EXPECT_FALSE(TrvCryptMsgKeep(dup, &tag, new int(200), again, Value::Free));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // A live message, so that the refusals below come from the null arguments and not from the
    // handle.
    Msg live = decode(signed_with_attrs(s));
    EXPECT_FALSE(TrvCryptMsgTakeKept(live.get(), nullptr, &kept, &again));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TrvCryptMsgTakeKept(live.get(), &tag, nullptr, &again));
    EXPECT_FALSE(TrvCryptMsgKeep(live.get(), nullptr, new int(201), again, Value::Free));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(freed, (std::vector<int>{200, 201}));
}

// Stores opened on a message while another thread moves its certificates round (each first one
// removed and added again at the end, so that the bytes of every other one move) each show whole
// certificates of the message, never bytes of a list being changed under them.
TEST(MsgStore, StoresOpenedWhileTheCertificatesChangeShowWholeCertificates) {
    // Every open parses (none kept by the process): the reads span the changes.
    ASSERT_EQ(support_registry_set_long("\\config\\cert\\ParsedCacheBytes", 1), 0);
    Signer s(kSigners[3]);
    Msg m = decode(signed_with_attrs(s));
    for (const char* name : {"inter-rsa.der", "root-rsa.der", "root-gost.der"}) {
        Bytes b = capi_test::pki(name);
        CRYPT_DATA_BLOB blob{(DWORD)b.size(), b.data()};
        ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &blob));
    }
    // The full set before any change starts: the signer's certificate and the three added ones.
    // Whatever a store shows later has to be one of these, byte for byte.
    const std::vector<Bytes> allowed = store_certs(m.get());
    ASSERT_GE(allowed.size(), 4u);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; round < 300; ++round) {
            // One step of a rotation: the first certificate is copied out, deleted at index 0 and
            // added back at the end. With four certificates, 300 rounds are 75 full turns.
            Bytes first = param(m.get(), CMSG_CERT_PARAM, 0);
            DWORD zero = 0;
            CRYPT_DATA_BLOB blob{(DWORD)first.size(), first.data()};
            // Between this call and the next the message has one certificate fewer. A store opened
            // at that moment may rightly show three, so the loop below checks which certificates
            // appear and not how many.
            EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_DEL_CERT, &zero));
            EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &blob));
        }
        done = true;
    });
    int opens = 0;
    int strangers = 0;
    // The second condition guarantees at least one open even if the other thread has finished
    // before this loop starts.
    while (!done || opens == 0) {
        for (const Bytes& c : store_certs(m.get())) {
            strangers += std::find(allowed.begin(), allowed.end(), c) == allowed.end() ? 1 : 0;
        }
        ++opens;
    }
    // Joined before the final count, which is exact only once no change is under way.
    changer.join();
    EXPECT_EQ(strangers, 0);
    EXPECT_EQ(store_certs(m.get()).size(), allowed.size());
    support_registry_delete_value("\\config\\cert\\ParsedCacheBytes");
}

// A signer whose signed attributes are sent in reverse DER order, signed over `signedOrder`.
Bytes reordered_signer(HCRYPTMSG m, const Signer& s, bool signSorted) {
    // The attribute pointers in the copied structure lead into this buffer, so it has to stay
    // alive until the changed signer has been added at the end.
    Bytes buf = param(m, CMSG_CMS_SIGNER_INFO_PARAM);
    CMSG_CMS_SIGNER_INFO info = *reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buf.data());
    std::vector<CRYPT_ATTRIBUTE> attrs(info.AuthAttrs.rgAttr,
                                       info.AuthAttrs.rgAttr + info.AuthAttrs.cAttr);
    // The index list further down is written out for exactly three attributes.
    EXPECT_EQ(attrs.size(), 3u);
    std::vector<Bytes> encoded;
    for (const CRYPT_ATTRIBUTE& a : attrs) {
        DWORD n = 0;
        // The usual pair of calls: the first one gives the size, the second fills a buffer of that
        // size.
        EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, nullptr, &n));
        Bytes e(n);
        EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, e.data(), &n));
        encoded.push_back(e);
    }
    // Keeps the encodings by attribute index, because the next line sorts `encoded` and loses the
    // link between an encoding and its attribute.
    std::vector<Bytes> byAttr = encoded;
    // Comparing the encodings octet by octet is the order DER prescribes for a SET OF.
    std::sort(encoded.begin(), encoded.end());
    Bytes sorted, reversed;
    for (const Bytes& e : encoded) {
        sorted.insert(sorted.end(), e.begin(), e.end());
    }
    for (auto it = encoded.rbegin(); it != encoded.rend(); ++it) {
        reversed.insert(reversed.end(), it->begin(), it->end());
    }
    // Were both orders equal, the test could not tell which one the signature covers.
    EXPECT_NE(sorted, reversed);
    // The signature covers the attributes under the SET tag, 0x31, and not under the [0] tag they
    // carry inside the SignerInfo.
    Bytes toSign = tlv(0x31, signSorted ? sorted : reversed);
    HCRYPTHASH h = 0;
    // The hash is fixed to the 256-bit GOST one, so this helper suits only a signer with such a
    // key; its callers pass kSigners[1].
    EXPECT_TRUE(CryptCreateHash(s.prov, CALG_GR3411_2012_256, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, toSign.data(), (DWORD)toSign.size(), 0));
    DWORD n = 0;
    EXPECT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
    Bytes sig(n);
    EXPECT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
    CryptDestroyHash(h);
    // CryptSignHashA returns the signature in the reverse of the octet order that a SignerInfo
    // carries, so it is turned round before it goes into the structure.
    std::reverse(sig.begin(), sig.end());
    // Attributes in the order of `reversed`: descending by encoding.
    std::vector<size_t> order{0, 1, 2};
    // Sorts indexes and not attributes, in descending order of their encodings, so that the
    // attributes are sent in exactly the order of `reversed`.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return byAttr[a] > byAttr[b]; });
    std::vector<CRYPT_ATTRIBUTE> sent;
    for (size_t i : order) {
        sent.push_back(attrs[i]);
    }
    attrs = sent;
    info.AuthAttrs.rgAttr = attrs.data();
    info.EncryptedHash = CRYPT_DATA_BLOB{(DWORD)sig.size(), sig.data()};
    DWORD index = 0;
    // The original signer goes first, so that the changed one becomes the single signer of the
    // message and is the one read at index 0 below.
    EXPECT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_SIGNER, &index));
    EXPECT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, &info))
        << std::hex << CSP_GetLastError();
    return param(m, CMSG_ENCODED_SIGNER);
}

// The signature covers the signed attributes in the order received: a signature over their DER
// order is not one over what was sent (openssl cms -verify agrees).
TEST(MsgSignedAttrs, VerifiedInTheOrderReceived) {
    Signer s(kSigners[1]);
    for (bool signSorted : {false, true}) {
        SCOPED_TRACE(signSorted ? "signed in DER order" : "signed in received order");
        // The attributes are sent in reverse order both times. A signature over the sorted ones
        // therefore covers other bytes than those received, and has to fail.
        const DWORD expected = signSorted ? (DWORD)NTE_BAD_SIGNATURE : 0u;
        Msg m = decode(signed_with_attrs(s));
        Bytes signer = reordered_signer(m.get(), s, signSorted);
        Bytes encoded = param(m.get(), CMSG_ENCODED_MESSAGE);
        std::string path = temp_path("reordered.p7s"), out = temp_path("reordered.out");
        write_file(path, encoded);
        // With -noverify openssl skips the certificate chain, so its result depends on the
        // signature and the digest.
        EXPECT_EQ(openssl("cms -verify -noverify -binary -inform DER -in " + path + " -out " + out),
                  !signSorted);
        Msg again = decode(encoded);
        EXPECT_EQ(verify(again.get(), 0, s.cert.get()), expected);
        // Re-encoding leaves the signer's bytes untouched, also after a control elsewhere.
        EXPECT_EQ(param(again.get(), CMSG_ENCODED_SIGNER), signer);
        CRYPT_DATA_BLOB crl{0, nullptr};
        Bytes crlBytes = capi_test::pki("inter-gost.crl");
        crl = {(DWORD)crlBytes.size(), crlBytes.data()};
        // Changing the CRLs makes the message encode itself anew. The signer's bytes have to be
        // carried over as received; sorting its attributes would break the valid signature and
        // repair the bad one.
        EXPECT_TRUE(CryptMsgControl(again.get(), 0, CMSG_CTRL_ADD_CRL, &crl));
        Msg third = decode(param(again.get(), CMSG_ENCODED_MESSAGE));
        EXPECT_EQ(param(third.get(), CMSG_ENCODED_SIGNER), signer);
        EXPECT_EQ(verify(third.get(), 0, s.cert.get()), expected);
    }
    // A changed attribute value is a bad signature in either order.
    Msg m = decode(signed_with_attrs(s));
    Bytes signer = reordered_signer(m.get(), s, false);
    Bytes msg = param(m.get(), CMSG_ENCODED_MESSAGE);
    const Bytes time{'2', '5', '0', '6', '0', '1'};
    auto it = std::search(msg.begin(), msg.end(), time.begin(), time.end());
    ASSERT_NE(it, msg.end());
    // Turns 250601 into 350601, which is still a well-formed UTCTime of the same length. The
    // message decodes as before, and the failure is that of the signature.
    it[0] = '3';
    Msg bad = decode(msg);
    EXPECT_EQ(verify(bad.get(), 0, s.cert.get()), (DWORD)NTE_BAD_SIGNATURE);
}

// Applies one control to a decoded message, re-encodes, and checks the result here and there.
struct ControlCase {
    const char* name;
    // Runs on a freshly decoded message with one signer and one certificate. A fatal assertion
    // inside leaves this function alone, and the test goes on to check the result.
    void (*apply)(HCRYPTMSG m, const Signer& s, const Signer& counter);
    // What the re-encoded message must hold after the control, counted from a start of one
    // certificate and no CRL.
    DWORD certs, crls;
};

// Adds the same attribute twice, which is not merged, and deletes index 1. That leaves index 0
// alone, so deleting index 1 again has to fail, and the message goes on with one unsigned
// attribute.
void add_attr(HCRYPTMSG m, const Signer&, const Signer&) {
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{
        sizeof p, 0, {(DWORD)kRevocationValues.size(), (BYTE*)kRevocationValues.data()}};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA d{sizeof d, 0, 1};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &d));
    d.dwUnauthAttrIndex = 1;
    EXPECT_FALSE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &d));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
}
void certs_and_crls(HCRYPTMSG m, const Signer&, const Signer&) {
    DWORD zero = 0;
    // The one certificate goes and two are added, of two CRLs one is deleted: 2 and 1, as the case
    // table expects. The signer's own certificate is among those added back, since openssl takes
    // it from the message.
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_CERT, &zero));
    for (const char* name : {"inter-rsa.der", "signer-rsa.der"}) {
        Bytes b = capi_test::pki(name);
        CRYPT_DATA_BLOB blob{(DWORD)b.size(), b.data()};
        ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_CERT, &blob));
    }
    for (const char* name : {"inter-rsa.crl", "root-rsa.crl"}) {
        Bytes b = capi_test::pki(name);
        CRYPT_DATA_BLOB blob{(DWORD)b.size(), b.data()};
        ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_CRL, &blob));
    }
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_CRL, &zero));
    // With two certificates, index 5 is out of range; the refusal must leave the counts as they
    // are.
    DWORD five = 5;
    EXPECT_FALSE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_CERT, &five));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
}
void countersign(HCRYPTMSG m, const Signer&, const Signer& counter) {
    CMSG_SIGNER_ENCODE_INFO info = counter.info(1, &kSigningTime);
    // The countersignature becomes an unsigned attribute of signer 0. The countersigner's
    // certificate is not added, so the certificate count stays at one.
    ASSERT_TRUE(CryptMsgCountersign(m, 0, 1, &info)) << std::hex << CSP_GetLastError();
}
void cosign(HCRYPTMSG m, const Signer&, const Signer& counter) {
    CMSG_SIGNER_ENCODE_INFO info = counter.info(1, &kSigningTime);
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER, &info))
        << std::hex << CSP_GetLastError();
    // A second signer needs its certificate in the message too, because openssl checks every
    // signer and gets no certificates from elsewhere. This brings the count to two.
    CRYPT_DATA_BLOB blob{counter.cert->cbCertEncoded, counter.cert->pbCertEncoded};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_CERT, &blob));
}

TEST(MsgControls, RoundTripsStillVerify) {
    Signer s(kSigners[3]), counter(kSigners[2]);
    const ControlCase cases[] = {
        {"unsigned attribute", add_attr, 1, 0},
        {"certificates and CRLs", certs_and_crls, 2, 1},
        {"countersignature", countersign, 1, 0},
        {"second signer", cosign, 2, 0},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m = decode(signed_with_attrs(s));
        c.apply(m.get(), s, counter);
        Bytes der = param(m.get(), CMSG_ENCODED_MESSAGE);
        Msg again = decode(der);
        EXPECT_EQ(dword_param(again.get(), CMSG_CERT_COUNT_PARAM), c.certs);
        EXPECT_EQ(dword_param(again.get(), CMSG_CRL_COUNT_PARAM), c.crls);
        // The signer is named by its certificate and not by index, as a second signer may sort
        // before it in the re-encoded set.
        EXPECT_TRUE(CryptMsgControl(again.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, s.cert->pCertInfo))
            << std::hex << CSP_GetLastError();
        write_file(temp_path("ctl.p7s"), der);
        std::string cas = temp_path("ctl-cas.pem");
        Bytes all = read_file(pki("roots.pem")), inter = read_file(pki("intermediates.pem"));
        // Roots and intermediates go into one file of trusted certificates, so openssl can build
        // the chains without finding the intermediates in the message.
        all.insert(all.end(), inter.begin(), inter.end());
        write_file(cas, all);
        EXPECT_TRUE(openssl("cms -verify -binary -inform DER -in " + temp_path("ctl.p7s") +
                            " -CAfile " + cas + " -purpose any -out /dev/null"))
            << read_file(temp_path("openssl.log")).data();
        // The function pointer tells the cases apart, for checks that make sense for one of them
        // alone.
        if (c.apply == cosign) {
            EXPECT_TRUE(CryptMsgControl(again.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE,
                                        counter.cert->pCertInfo));
        }
        if (c.apply == countersign) {
            std::vector<Bytes> values = attr_values(again.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
            // The decoded message had no unsigned attribute before, so the single value is the
            // countersignature, itself a SignerInfo.
            ASSERT_EQ(values.size(), 1u);
            Bytes signer = param(again.get(), CMSG_ENCODED_SIGNER);
            EXPECT_TRUE(CryptMsgVerifyCountersignatureEncoded(
                0, kEnc, signer.data(), (DWORD)signer.size(), values[0].data(),
                (DWORD)values[0].size(), counter.cert->pCertInfo))
                << std::hex << CSP_GetLastError();
            // Against another signer's signature the countersignature does not hold.
            Msg other = decode(sign({s.info()}, {}, kContent, false, false));
            // The same key and the same content, but without signed attributes, so the signature
            // octets differ from those that were countersigned.
            Bytes otherSigner = param(other.get(), CMSG_ENCODED_SIGNER);
            EXPECT_FALSE(CryptMsgVerifyCountersignatureEncoded(
                0, kEnc, otherSigner.data(), (DWORD)otherSigner.size(), values[0].data(),
                (DWORD)values[0].size(), counter.cert->pCertInfo));
            // The countersignature has signed attributes, one of them the digest of the signature
            // it covers. Its own signature is intact; it is this digest that does not match, hence
            // the hash error and not NTE_BAD_SIGNATURE.
            EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_HASH_VALUE);
        }
    }
}

TEST(MsgCountersign, EncodedFormIsAnAttributeOfSignerInfos) {
    Signer s(kSigners[0]), counter(kSigners[1]);
    Msg m = decode(signed_with_attrs(s));
    Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER);
    // Without signed attributes the countersignature is made directly over the digest of the
    // signer's signature.
    CMSG_SIGNER_ENCODE_INFO info = counter.info();
    DWORD n = 0;
    ASSERT_TRUE(CryptMsgCountersignEncoded(kEnc, signer.data(), (DWORD)signer.size(), 1, &info,
                                           nullptr, &n));
    Bytes attr(n);
    ASSERT_TRUE(CryptMsgCountersignEncoded(kEnc, signer.data(), (DWORD)signer.size(), 1, &info,
                                           attr.data(), &n));
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, PKCS_ATTRIBUTE, attr.data(), n, 0, nullptr, &size));
    // Eight-byte words give the decoded structure proper alignment for its pointers. Dividing and
    // adding one rounds up: a size of 20 gives 3 words, or 24 bytes.
    std::vector<uint64_t> block(size / 8 + 1);
    ASSERT_TRUE(CryptDecodeObject(kEnc, PKCS_ATTRIBUTE, attr.data(), n, 0, block.data(), &size));
    const auto* a = reinterpret_cast<const CRYPT_ATTRIBUTE*>(block.data());
    EXPECT_STREQ(a->pszObjId, szOID_RSA_counterSign);
    ASSERT_EQ(a->cValue, 1u);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA unused{};
    (void)unused;
    // Works from the encoded signer and the attribute's value alone, with no message handle; the
    // key comes from a certificate context.
    EXPECT_TRUE(CryptMsgVerifyCountersignatureEncodedEx(
        0, kEnc, signer.data(), (DWORD)signer.size(), a->rgValue[0].pbData, a->rgValue[0].cbData,
        CMSG_VERIFY_SIGNER_CERT, (void*)counter.cert.get(), 0, nullptr))
        << std::hex << CSP_GetLastError();
    // The signer's own certificate is not the countersigner's key.
    EXPECT_FALSE(CryptMsgVerifyCountersignatureEncodedEx(
        0, kEnc, signer.data(), (DWORD)signer.size(), a->rgValue[0].pbData, a->rgValue[0].cbData,
        CMSG_VERIFY_SIGNER_CERT, (void*)s.cert.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_SIGNATURE);
}

TEST(MsgParams, OutputsAndErrors) {
    Signer s(kSigners[1]);
    // One message with neither attributes nor certificates and one with signed attributes only, so
    // that both kinds of missing attributes can be asked for.
    Msg plain = decode(sign({s.info()}, {}, kContent, false, false));
    Msg attrs = decode(signed_with_attrs(s));
    // Size query, then a short buffer: ERROR_MORE_DATA with the size, buffer untouched.
    DWORD n = 0;
    ASSERT_TRUE(CryptMsgGetParam(attrs.get(), CMSG_ENCODED_SIGNER, 0, nullptr, &n));
    // Filled with a known octet so that a partial write into the short buffer would show.
    Bytes buf(n, 0xEE);
    DWORD shortSize = n - 1;
    EXPECT_FALSE(CryptMsgGetParam(attrs.get(), CMSG_ENCODED_SIGNER, 0, buf.data(), &shortSize));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    // The failed call puts the full size back into the variable, so a caller can enlarge the
    // buffer and try again without a separate size query.
    EXPECT_EQ(shortSize, n);
    EXPECT_EQ(buf, Bytes(n, 0xEE));
    // Attributes: none is CRYPT_E_ATTRIBUTES_MISSING.
    EXPECT_FALSE(CryptMsgGetParam(plain.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ATTRIBUTES_MISSING);
    EXPECT_FALSE(CryptMsgGetParam(attrs.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ATTRIBUTES_MISSING);
    for (DWORD type : {CMSG_SIGNER_AUTH_ATTR_PARAM, CMSG_SIGNER_UNAUTH_ATTR_PARAM}) {
        EXPECT_FALSE(CryptMsgGetParam(plain.get(), type, 1, nullptr, &n));  // no such signer
        // This message has no attributes for any signer, yet the answer is the index error: a
        // signer that does not exist is reported before missing attributes are.
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
        EXPECT_FALSE(CryptMsgGetParam(plain.get(), type, 0, nullptr, nullptr));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(attr_values(attrs.get(), CMSG_SIGNER_AUTH_ATTR_PARAM).size(), 3u);
    EXPECT_FALSE(CryptMsgGetParam(attrs.get(), CMSG_ENCODED_SIGNER, 1, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
    // Values.
    EXPECT_EQ(dword_param(attrs.get(), CMSG_TYPE_PARAM), (DWORD)CMSG_SIGNED);
    // Version 1, as the signer is named by issuer and serial; a key identifier raises it to 3, as
    // the next test shows.
    EXPECT_EQ(dword_param(attrs.get(), CMSG_VERSION_PARAM), 1u);
    EXPECT_STREQ((const char*)param(attrs.get(), CMSG_INNER_CONTENT_TYPE_PARAM).data(),
                 szOID_RSA_data);
    EXPECT_EQ(param(attrs.get(), CMSG_CONTENT_PARAM), kContent);
    Bytes id = param(attrs.get(), CMSG_SIGNER_CERT_ID_PARAM);
    const auto* certId = reinterpret_cast<const CERT_ID*>(id.data());
    ASSERT_EQ(certId->dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
    EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.SerialNumber),
              capi_test::blob_bytes(s.cert->pCertInfo->SerialNumber));
    // The encrypted digest is the SignerInfo's octets (big-endian), as the CMS view has them.
    Bytes cms = param(attrs.get(), CMSG_CMS_SIGNER_INFO_PARAM);
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(cms.data());
    EXPECT_EQ(param(attrs.get(), CMSG_ENCRYPTED_DIGEST),
              capi_test::blob_bytes(info->EncryptedHash));
    EXPECT_STREQ(info->HashAlgorithm.pszObjId, kSigners[1].hashOid);
    Bytes hash = param(attrs.get(), CMSG_COMPUTED_HASH_PARAM);
    // A 256-bit digest, matching the signer's hash algorithm.
    EXPECT_EQ(hash.size(), 32u);
}

TEST(MsgParams, KeyIdentifierSignerAndPkcs7Flag) {
    Signer s(kSigners[2]);
    Bytes ski = capi_test::ski_of(s.cert.get());
    CMSG_SIGNER_ENCODE_INFO si = s.info(1, &kSigningTime);
    si.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    si.SignerId.KeyId = {(DWORD)ski.size(), ski.data()};
    Msg m = decode(sign({si}, {s.cert_blob()}, kContent, false, false));
    // A signer named by key identifier has SignerInfo version 3, and CMS then requires version 3
    // for the SignedData as well.
    EXPECT_EQ(dword_param(m.get(), CMSG_VERSION_PARAM), 3u);
    Bytes id = param(m.get(), CMSG_SIGNER_CERT_ID_PARAM);
    const auto* certId = reinterpret_cast<const CERT_ID*>(id.data());
    ASSERT_EQ(certId->dwIdChoice, (DWORD)CERT_ID_KEY_IDENTIFIER);
    EXPECT_EQ(capi_test::blob_bytes(certId->KeyId), ski);
    // The certificate information given here has to lead to a signer that is named by its key
    // identifier and not by issuer and serial.
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, s.cert->pCertInfo))
        << std::hex << CSP_GetLastError();
    // PKCS #7 versions cannot name a signer by key identifier.
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    // The conflict between flag and identifier is refused at open, before any content is taken.
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, CMSG_TRV_PKCS7_VERSIONS_FLAG, CMSG_SIGNED, &info, nullptr,
                                   nullptr),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Both flags: the CMS flag wins.
    Msg both(CryptMsgOpenToEncode(kEnc, CMSG_TRV_PKCS7_VERSIONS_FLAG | CMSG_TRV_CMS_VERSIONS_FLAG,
                                  CMSG_SIGNED, &info, nullptr, nullptr));
    EXPECT_NE(both, nullptr);
}

// A message of kContent and one given SignerInfo.
Bytes message_with_signer(const Bytes& signer) {
    // Assembles the message octet by octet, so that a signer can be put in exactly as given,
    // including forms an encoder would not produce. The digest algorithm set names SHA-256
    // whatever the signer uses; the tests built on this read parameters and verify no signature.
    const Bytes dataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    Bytes signedData = tlv(0x30, cat({{0x02, 0x01, 0x03},
                                      tlv(0x31, kSha256Alg),
                                      tlv(0x30, cat({dataOid, tlv(0xA0, tlv(0x04, kContent))})),
                                      tlv(0x31, signer)}));
    return tlv(0x30, cat({signedOid, tlv(0xA0, signedData)}));
}

// A message of one SignerInfo around a given signer identifier (the signature is filler: only
// the parameters that name the signer are read).
Bytes message_with_sid(const Bytes& version, const Bytes& sid) {
    // The algorithm has explicit NULL parameters, unlike the digest algorithm, which has none.
    const Bytes rsaAlg =
        tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00});
    return message_with_signer(
        tlv(0x30, cat({version, sid, kSha256Alg, rsaAlg, tlv(0x04, Bytes(64, 0x5A))})));
}

// The signed attributes as a signature covers them are the received element with the SET tag, in
// the received form and order (here of indefinite length, members reversed), whatever a DER
// encoding of them would be; a signer without them has none to give.
TEST(MsgParams, SignedAttributesAsTheirSignatureCoversThem) {
    Signer s(kSigners[1]);
    Msg m = decode(signed_with_attrs(s));
    // Splits the SignerInfo into its six parts: version, identifier, digest algorithm, signed
    // attributes, signature algorithm and signature. The attributes are therefore part 3; a
    // seventh part would be unsigned attributes.
    std::vector<Bytes> parts = der_edit::elements(param(m.get(), CMSG_ENCODED_SIGNER));
    ASSERT_EQ(parts.size(), 6u);
    ASSERT_EQ(parts[3][0], 0xA0);
    Bytes der = parts[3];
    // The received element starts with the [0] tag, A0. The signature is computed with the SET tag
    // in its place, and nothing else changes.
    der[0] = 0x31;
    EXPECT_EQ(param(m.get(), CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM), der);

    std::vector<Bytes> attrs = der_edit::elements(parts[3]);
    ASSERT_EQ(attrs.size(), 3u);
    std::reverse(attrs.begin(), attrs.end());
    // Two departures from DER at once, reversed members and an indefinite length. An
    // implementation that encoded the attributes again would put both right and return other
    // bytes.
    parts[3] = der_edit::indefinite(0xA0, attrs);
    Msg ber = decode(message_with_signer(der_edit::constructed(0x30, parts)));
    Bytes received = parts[3];
    received[0] = 0x31;
    EXPECT_EQ(param(ber.get(), CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM), received);

    Msg plain = decode(sign({s.info()}, {}, kContent, false, false));
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(plain.get(), CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM, 0, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ATTRIBUTES_MISSING);
    EXPECT_FALSE(CryptMsgGetParam(ber.get(), CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM, 1, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
}

// What the CMS signer decoder reads as the signer's identifier (CMSG_CMS_SIGNER_INFO_PARAM decodes
// the whole SignerInfo), or its error.
struct DecodedId {
    // Zero means that the decoder accepted the signer. Then `choice` says whether issuer and
    // serial or the key identifier is filled; the others stay empty.
    DWORD error = 0;
    DWORD choice = 0;
    Bytes issuer, serial, keyId;
};

DecodedId decoded_id(HCRYPTMSG m) {
    DecodedId d;
    DWORD n = 0;
    // A signer that cannot be decoded already fails the size query, so the error is recorded here
    // and the identifier fields stay empty.
    if (!CryptMsgGetParam(m, CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &n)) {
        d.error = CSP_GetLastError();
        return d;
    }
    Bytes buf(n);
    EXPECT_TRUE(CryptMsgGetParam(m, CMSG_CMS_SIGNER_INFO_PARAM, 0, buf.data(), &n));
    const CERT_ID& id = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buf.data())->SignerId;
    d.choice = id.dwIdChoice;
    if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        d.issuer = capi_test::blob_bytes(id.IssuerSerialNumber.Issuer);
        d.serial = capi_test::blob_bytes(id.IssuerSerialNumber.SerialNumber);
    } else {
        d.keyId = capi_test::blob_bytes(id.KeyId);
    }
    return d;
}

// The identifier parameters of a signer (CMSG_SIGNER_CERT_ID_PARAM, and CMSG_SIGNER_CERT_INFO_PARAM
// for issuer and serial) are what the SignerInfo decoder reads, byte for byte and error for error,
// in sizes that are exactly the structure and its blobs. A signer the type library has read whole
// is answered from its identifier's bytes, with no decode; BER forms go through the decoder.
TEST(MsgParams, SignerIdentifierIsWhatTheSignerInfoDecoderReads) {
    // The SignerInfo versions that go with the two kinds of identifier: 1 for issuer and serial, 3
    // for a key identifier.
    const Bytes v1{0x02, 0x01, 0x01}, v3{0x02, 0x01, 0x03};
    const Bytes name = tlv(
        0x30, tlv(0x31, tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03}, tlv(0x0C, {'C', 'A'})}))));
    // Takes the content octets of the INTEGER as they stand, so that the cases choose the exact
    // form of the serial.
    auto issuer_serial = [&](const Bytes& serial) {
        return tlv(0x30, cat({name, tlv(0x02, serial)}));
    };
    struct Case {
        const char* name;
        Bytes message;
        // When set, the counter of decoded ASN.1 items must not move while the identifier
        // parameters are read.
        bool direct;  // answered without a decode
    };
    std::vector<Case> cases;
    for (int k : {0, 1, 3}) {
        Signer s(kSigners[k]);
        cases.push_back({kSigners[k].cert, signed_with_attrs(s), true});
        Bytes ski = capi_test::ski_of(s.cert.get());
        CMSG_SIGNER_ENCODE_INFO si = s.info(1, &kSigningTime);
        si.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        // The blob points at a variable of this loop body. That is enough, because sign() runs
        // within the same body and the case keeps the finished encoding.
        si.SignerId.KeyId = {(DWORD)ski.size(), ski.data()};
        cases.push_back(
            {"key identifier", sign({si}, {s.cert_blob()}, kContent, false, false), true});
    }
    // The serials probe the edges of an INTEGER: 07 is one octet, 80 is the negative number -128,
    // and 00 80 01 is 32769, whose leading zero keeps it positive. The parameter has to treat each
    // as the decoder does.
    cases.push_back({"serial of one octet", message_with_sid(v1, issuer_serial({0x07})), true});
    cases.push_back({"negative serial", message_with_sid(v1, issuer_serial({0x80})), true});
    cases.push_back({"serial with a sign octet",
                     message_with_sid(v1, issuer_serial({0x00, 0x80, 0x01})), true});
    cases.push_back(
        {"long serial",
         message_with_sid(
             v1, issuer_serial(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02,
                                     0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C})),
         true});
    // The shortest identifier there is: the [0] element is present and has no content.
    cases.push_back({"empty key identifier", message_with_sid(v3, {0x80, 0x00}), true});
    cases.push_back(
        {"key identifier of one octet", message_with_sid(v3, {0x80, 0x01, 0x42}), true});
    cases.push_back({"constructed key identifier",
                     message_with_sid(v3, tlv(0xA0, cat({tlv(0x04, {1, 2}), tlv(0x04, {3})}))),
                     false});
    // Turns the short form into an indefinite one. The content is 15 octets of name and 3 of
    // serial, so the length octet is 0x12; it becomes 0x80, and two zero octets close the element.
    Bytes indefinite = issuer_serial({0x07});
    indefinite[1] = 0x80;
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    cases.push_back({"identifier of indefinite length", message_with_sid(v1, indefinite), false});
    cases.push_back(
        {"version below zero", message_with_sid({0x02, 0x01, 0xFF}, issuer_serial({0x07})), false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m = decode(c.message);
        ASSERT_NE(m, nullptr);
        // Has to come before the counter is read, because decoding the whole SignerInfo raises
        // that counter.
        const DecodedId want = decoded_id(m.get());
        const uint64_t before = trv::work::Read(trv::work::Event::kAsn1ItemsDecoded);
        DWORD n = 0;
        BOOL sized = CryptMsgGetParam(m.get(), CMSG_SIGNER_CERT_ID_PARAM, 0, nullptr, &n);
        // The parameter and the decoder must agree on failure as well: the error codes are equal,
        // or both are 0. The test does not fix which of the unusual forms are accepted.
        EXPECT_EQ(sized ? 0u : CSP_GetLastError(), want.error);
        if (!sized) {
            continue;
        }
        Bytes buf(n);
        ASSERT_TRUE(CryptMsgGetParam(m.get(), CMSG_SIGNER_CERT_ID_PARAM, 0, buf.data(), &n));
        if (c.direct) {
            // The counter is checked here, after the size query and the filling call, so neither
            // of them may decode anything.
            EXPECT_EQ(trv::work::Read(trv::work::Event::kAsn1ItemsDecoded), before);
        }
        const auto* id = reinterpret_cast<const CERT_ID*>(buf.data());
        ASSERT_EQ(id->dwIdChoice, want.choice);
        if (want.choice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            EXPECT_EQ(capi_test::blob_bytes(id->IssuerSerialNumber.Issuer), want.issuer);
            EXPECT_EQ(capi_test::blob_bytes(id->IssuerSerialNumber.SerialNumber), want.serial);
            // The size is exactly the structure and its blobs, with no padding counted in between.
            EXPECT_EQ(n, sizeof(CERT_ID) + want.issuer.size() + want.serial.size());
            Bytes info = param(m.get(), CMSG_SIGNER_CERT_INFO_PARAM);
            const auto* ci = reinterpret_cast<const CERT_INFO*>(info.data());
            EXPECT_EQ(capi_test::blob_bytes(ci->Issuer), want.issuer);
            EXPECT_EQ(capi_test::blob_bytes(ci->SerialNumber), want.serial);
            EXPECT_EQ(info.size(), sizeof(CERT_INFO) + want.issuer.size() + want.serial.size());
        } else {
            EXPECT_EQ(capi_test::blob_bytes(id->KeyId), want.keyId);
            EXPECT_EQ(n, sizeof(CERT_ID) + want.keyId.size());
        }
        // Checked a second time to cover CMSG_SIGNER_CERT_INFO_PARAM, which was read in between
        // for signers named by issuer and serial.
        if (c.direct) {
            EXPECT_EQ(trv::work::Read(trv::work::Event::kAsn1ItemsDecoded), before);
        }
    }
}

TEST(MsgParams, Pkcs7SizesAndViews) {
    // The PKCS #7 sizes of both encode structures; the PKCS #7 signer view and a public key.
    Signer s(kSigners[0]);
    CMSG_SIGNER_ENCODE_INFO si = s.info(1, &kSigningTime);
    // The smaller size stands for the older, shorter structure, which ends before the signer
    // identifier. The signer is therefore named by issuer and serial, as the PKCS #7 versions
    // require.
    si.cbSize = CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE;
    si.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;  // beyond cbSize: not read
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cAttrCertEncoded = 99;  // beyond cbSize: not read
    Msg enc(CryptMsgOpenToEncode(kEnc, CMSG_TRV_PKCS7_VERSIONS_FLAG, CMSG_SIGNED, &info, nullptr,
                                 nullptr));
    ASSERT_NE(enc, nullptr) << std::hex << CSP_GetLastError();
    ASSERT_TRUE(CryptMsgUpdate(enc.get(), kContent.data(), (DWORD)kContent.size(), TRUE));
    // The message carries no certificate, so the verification below relies on the public key it is
    // given.
    Msg m = decode(param(enc.get(), CMSG_CONTENT_PARAM));
    Bytes p7 = param(m.get(), CMSG_SIGNER_INFO_PARAM);
    const auto* view = reinterpret_cast<const CMSG_SIGNER_INFO*>(p7.data());
    // The identifier set above beyond cbSize would have led to version 3, so this also shows that
    // it was not read.
    EXPECT_EQ(view->dwVersion, 1u);
    EXPECT_EQ(capi_test::blob_bytes(view->Issuer),
              capi_test::blob_bytes(s.cert->pCertInfo->Issuer));
    EXPECT_EQ(view->AuthAttrs.cAttr, 3u);
    // Verifies signer 0 with a bare public key in place of a certificate.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA p{sizeof p, 0, 0, CMSG_VERIFY_SIGNER_PUBKEY,
                                         &s.cert->pCertInfo->SubjectPublicKeyInfo};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &p))
        << std::hex << CSP_GetLastError();
}

TEST(MsgHandles, DuplicateAndClose) {
    Signer s(kSigners[1]);
    Msg m = decode(signed_with_attrs(s));
    HCRYPTMSG dup = CryptMsgDuplicate(m.get());
    ASSERT_NE(dup, nullptr);
    // A duplicate is a handle of its own for the same message, so each of the two has to be
    // closed.
    EXPECT_NE(dup, m.get());
    // Released from the smart pointer, which would otherwise close the handle once more at the end
    // of the test.
    HCRYPTMSG first = m.release();
    EXPECT_TRUE(CryptMsgClose(first));
    // The message is still there through the second handle.
    EXPECT_EQ(dword_param(dup, CMSG_SIGNER_COUNT_PARAM), 1u);
    // A second close of the same handle is refused and does not take away the duplicate's hold on
    // the message.
    EXPECT_FALSE(CryptMsgClose(first));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CryptMsgClose(dup));
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(dup, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Each call on a message refuses a closed handle and a forged one alike, and changes nothing.
TEST(MsgHandles, ClosedAndForgedHandlesAreRefusedByEveryCall) {
    Signer s(kSigners[1]);
    const Bytes encoded = signed_with_attrs(s);
    Msg live = decode(encoded);
    // Released first because the test closes this handle itself and goes on using its value
    // afterwards.
    HCRYPTMSG closed = decode(encoded).release();
    ASSERT_TRUE(CryptMsgClose(closed));
    // The live handle with another serial: its slot, not its handle.
    HCRYPTMSG forged =
        reinterpret_cast<HCRYPTMSG>(reinterpret_cast<uintptr_t>(live.get()) ^ (uintptr_t(1) << 40));
    struct Call {
        const char* name;
        // Wraps the calls in one signature with success as a BOOL; a std::function is needed
        // because some of them capture local variables.
        std::function<BOOL(HCRYPTMSG)> run;
    };
    const Call calls[] = {
        {"update", [&](HCRYPTMSG h) { return CryptMsgUpdate(h, encoded.data(), 1, FALSE); }},
        {"get-param",
         [](HCRYPTMSG h) {
             DWORD n = 0;
             return CryptMsgGetParam(h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n);
         }},
        {"control",
         [&](HCRYPTMSG h) {
             return CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, s.cert->pCertInfo);
         }},
        {"duplicate", [](HCRYPTMSG h) { return CryptMsgDuplicate(h) != nullptr ? TRUE : FALSE; }},
        {"close", [](HCRYPTMSG h) { return CryptMsgClose(h); }},
    };
    for (const Call& c : calls) {
        for (HCRYPTMSG h : {closed, forged}) {
            SCOPED_TRACE(std::string(c.name) + (h == closed ? ", closed" : ", forged"));
            // Each call has to set the error itself; the code left by the previous round would be
            // the same one.
            CSP_SetLastError(0);
            EXPECT_FALSE(c.run(h));
            EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        }
    }
    // The forged calls included an update and a close. The live message whose slot they named
    // still has its signer and still verifies.
    EXPECT_EQ(dword_param(live.get(), CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(verify(live.get(), 0, s.cert.get()), 0u);
}

// A host's output callback that closes the message's handle in the middle of an update: the
// update runs to its end on the message it began with, and the handle is gone after it.
TEST(MsgHandles, HandleClosedByTheOutputDuringAnUpdate) {
    Signer s(kSigners[0]);
    const Bytes encoded = signed_with_attrs(s);
    struct Closer {
        HCRYPTMSG h = nullptr;
        BOOL closed = FALSE;
        Bytes data;
        static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL) {
            // The callback gets its argument as a pointer to const, so the cast is needed to
            // record what happened.
            auto* c = static_cast<Closer*>(const_cast<void*>(arg));
            c->data.insert(c->data.end(), p, p + n);
            // Closes the handle during the first call that finds it set, and not again if more
            // output follows.
            if (c->h != nullptr && !c->closed) {
                c->closed = CryptMsgClose(c->h);
            }
            return TRUE;
        }
    } closer;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Closer::out, &closer};
    // The handle is stored after the stream information was filled in. That works because the
    // callback gets a pointer to `closer` and reads the handle when it is called.
    closer.h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &stream);
    ASSERT_NE(closer.h, nullptr);
    // Success here means that the message outlived its last handle until the update returned.
    EXPECT_TRUE(CryptMsgUpdate(closer.h, encoded.data(), (DWORD)encoded.size(), TRUE))
        << std::hex << CSP_GetLastError();
    EXPECT_TRUE(closer.closed);
    EXPECT_EQ(closer.data, kContent);
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(closer.h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(MsgDetached, ContentAfterTheSignature) {
    Signer s(kSigners[0]);
    Bytes msg = signed_with_attrs(s, true);
    Msg m(CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
    // The final flag ends the signature alone. For a detached message the content then follows as
    // a second sequence of updates with a final flag of its own.
    ASSERT_TRUE(CryptMsgUpdate(m.get(), msg.data(), (DWORD)msg.size(), TRUE));
    // Four octets and then the other seven, so the digest has to continue across updates.
    ASSERT_TRUE(CryptMsgUpdate(m.get(), kContent.data(), 4, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(m.get(), kContent.data() + 4, (DWORD)kContent.size() - 4, TRUE));
    EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
    // The content has been ended, so further data is refused.
    EXPECT_FALSE(CryptMsgUpdate(m.get(), kContent.data(), 1, TRUE));
    // Other content is a digest mismatch, never success.
    Msg wrong = decode(msg, &msg);
    // The signed attributes and their signature are intact; it is the digest of the content that
    // differs from the one they hold, hence the hash error and not NTE_BAD_SIGNATURE.
    EXPECT_EQ(verify(wrong.get(), 0, s.cert.get()), (DWORD)CRYPT_E_HASH_VALUE);
}

// A streamed attached encoding writes each update's content as OCTET STRINGs of at most 1 MiB
// inside the constructed one, every length in its shortest form, and nothing else between the
// header and the end-of-contents octets.
TEST(MsgStreamEncode, ContentPiecesAsDefiniteOctetStrings) {
    Signer s(kSigners[0]);
    const size_t kPiece = size_t(1) << 20;
    // The sizes sit on both sides of each change in the length form: 127 and 128, 255 and 256,
    // 65535 and 65536. The empty update must write nothing, and the last one splits into 1 MiB, 1
    // MiB and 3 octets.
    const std::vector<size_t> updates = {1,   0,     127,   128,    255,
                                         256, 65535, 65536, kPiece, 2 * kPiece + 3};
    size_t total = 0;
    for (size_t n : updates) {
        total += n;
    }
    Bytes content(total);
    for (size_t i = 0; i < total; ++i) {
        // The shifted term varies the pattern from one 2048-octet stretch to the next, so content
        // moved by a multiple of 256 would not look the same.
        content[i] = (uint8_t)(i * 13 + (i >> 11));
    }
    Bytes expected;
    size_t at = 0;
    for (size_t n : updates) {
        // An update of zero octets does not enter this loop, so no empty OCTET STRING is expected
        // for it.
        for (size_t left = n; left > 0;) {
            size_t k = std::min(left, kPiece);
            expected.push_back(0x04);
            Bytes length;
            // Collects the length octets from the lowest up, each put in front, which gives the
            // shortest big-endian form: 256 gives 01 00.
            for (size_t v = k; v > 0; v >>= 8) {
                length.insert(length.begin(), (uint8_t)v);
            }
            // From 128 on, the number of length octets goes in front. A full piece of 1 MiB is
            // 0x100000 and starts 04 83 10 00 00, while 127 octets start with just 04 7F.
            if (k >= 0x80) {
                expected.push_back((uint8_t)(0x80 | length.size()));
            }
            expected.insert(expected.end(), length.begin(), length.end());
            expected.insert(expected.end(), content.begin() + at, content.begin() + at + k);
            at += k;
            left -= k;
        }
    }
    CMSG_SIGNER_ENCODE_INFO si = s.info();
    CERT_BLOB cert = s.cert_blob();
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &cert;
    Sink sink;
    CMSG_STREAM_INFO stream = sink.info();
    Msg m(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, &stream));
    ASSERT_NE(m, nullptr);
    at = 0;
    for (size_t i = 0; i < updates.size(); ++i) {
        // The final flag goes with the last update only; the updates are passed in the sizes from
        // which the expected bytes were built.
        ASSERT_TRUE(CryptMsgUpdate(m.get(), content.data() + at, (DWORD)updates[i],
                                   i + 1 == updates.size()));
        at += updates[i];
    }
    const Bytes open = {0xA0, 0x80, 0x24, 0x80};  // [0] and the constructed OCTET STRING
    // The first occurrence is the right one, because what comes before the content is a short
    // header.
    auto header = std::search(sink.data.begin(), sink.data.end(), open.begin(), open.end());
    ASSERT_NE(header, sink.data.end());
    size_t start = (size_t)(header - sink.data.begin()) + open.size();
    // Makes sure that the comparisons below stay inside the output.
    ASSERT_GE(sink.data.size(), start + expected.size() + 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.data.begin() + start));
    // Two end-of-contents marks of two zero octets each: one closes the constructed OCTET STRING,
    // the other the [0] around it.
    EXPECT_EQ(Bytes(sink.data.begin() + start + expected.size(),
                    sink.data.begin() + start + expected.size() + 4),
              Bytes(4, 0x00));
    EXPECT_EQ(sink.finals, 1);
    // The pieces must also read back as one content, joined without their headers, and the
    // signature must hold over it.
    Msg back = decode(sink.data);
    EXPECT_EQ(verify(back.get(), 0, s.cert.get()), 0u);
    EXPECT_EQ(param(back.get(), CMSG_CONTENT_PARAM), content);
}

}  // namespace
