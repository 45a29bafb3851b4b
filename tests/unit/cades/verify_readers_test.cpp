// The readers of a CAdES signer over real signatures: type detection of each form, the attribute
// and identifier readers, and every reader beside what openssl cms -cmsout -print shows of the
// same signatures.
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "cades_verify_util.h"
#include "validation/evidence/cades_refs.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

// Each form is built by adding unsigned attributes with a bare NULL value to a plain BES
// signature, so the type has to follow from which attribute identifiers are present and not from
// what the values hold.
TEST_F(CadesVerify, TypeOfEachForm) {
    Signer s(kSigners[3]);
    Bytes bes = SignBes(s, false);
    const Bytes kNull = {0x05, 0x00};
    // The trailing dot lets a case append just the last arc. The suffix "140" begins with the
    // digits of "14" and must still count as a different attribute, so a reader that compared
    // prefixes would wrongly report CADES_T there.
    const std::string arc = "1.2.840.113549.1.9.16.2.";
    // The implied form of a signature-policy-identifier (NULL) as a signed attribute.
    CRYPT_ATTR_BLOB implied{(DWORD)kNull.size(), const_cast<BYTE*>(kNull.data())};
    CRYPT_ATTRIBUTE policyAttr{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.15"), 1, &implied};
    // Signed attributes are covered by the signature, so the policy has to go in while signing and
    // needs a second message. The unsigned attributes can be added later to a decoded copy of
    // either one.
    Bytes besPolicy = SignBes(s, false, kContent, {policyAttr});
    struct Case {
        std::vector<std::string> unsignedOids;
        DWORD type;
        bool policy = false;
    } cases[] = {
        {{}, CADES_BES},
        {{arc + "14"}, CADES_T},
        {{arc + "14", arc + "22"}, 0xD},
        {{arc + "14", arc + "21", arc + "25", arc + "23"}, CADES_X_LONG_TYPE_1},
        {{arc + "14", arc + "21", arc + "25", arc + "24", "0.4.0.1733.2.4"}, CADES_A},
        {{"0.4.0.1733.2.4"}, 0x81},
        {{arc + "26", arc + "27", arc + "48"}, 0x21},
        {{arc + "140"}, CADES_BES},  // one more digit is another attribute
        {{}, CADES_BES | 2, true},
        {{arc + "14", arc + "21", arc + "25", arc + "23"}, CADES_X_LONG_TYPE_1 | 2, true},
    };
    // The message is decoded afresh for every case, because AddUnsigned changes the open message
    // and leftovers from one case would raise the type of the next.
    for (const Case& c : cases) {
        Msg m = decode(c.policy ? besPolicy : bes);
        for (const std::string& oid : c.unsignedOids) {
            AddUnsigned(m.get(), oid.c_str(), kNull);
        }
        SCOPED_TRACE(c.type);
        DWORD type = 0;
        ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
        EXPECT_EQ(type, c.type);
        // The encoded signer is taken after the attributes were added. Taken earlier, it would
        // lack them and the encoded form would disagree with the message form.
        Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
        for (DWORD asked : {CADES_BES, CADES_T, CADES_X_LONG_TYPE_1, CADES_A, PKCS7_TYPE,
                            CADES_DEFAULT, CADES_T | CADES_USE_OCSP_AUTHORIZED_POLICY}) {
            // CADES_DEFAULT is expected to behave as a question about CADES_X_LONG_TYPE_1, so it
            // is replaced before the expected answer is worked out.
            DWORD r = asked == CADES_DEFAULT ? CADES_X_LONG_TYPE_1 : asked;
            // A signer is of the asked type when it has all the bits of that type, and extra bits
            // do no harm: a signer of type CADES_BES | 2 still answers yes to CADES_BES. Flags are
            // not masked off, so CADES_T with the OCSP flag needs that flag's bit in the type too.
            // PKCS7_TYPE is expected to match in every case.
            BOOL expected = r == PKCS7_TYPE || (c.type & r) == r;
            // The value 2 is neither TRUE nor FALSE, so a call that succeeds without writing its
            // answer fails the comparison below.
            BOOL result = 2, encoded = 2;
            ASSERT_TRUE(CadesMsgIsType(m.get(), 0, asked, &result));
            ASSERT_TRUE(
                CadesMsgIsTypeEncoded(0, signer.data(), (DWORD)signer.size(), asked, &encoded));
            EXPECT_EQ(result, expected) << std::hex << asked;
            EXPECT_EQ(encoded, expected) << std::hex << asked;
        }
    }
    // A plain PKCS #7 signer.
    Msg plain = decode(SignOpenssl("signer-rsa", "sha256", false, false));
    DWORD type = 0;
    ASSERT_TRUE(CadesMsgGetType(plain.get(), 0, &type));
    EXPECT_EQ(type, (DWORD)PKCS7_TYPE);
    BOOL r = 2;
    // A form that the signer lacks is an answer and not an error: the call itself succeeds and
    // puts FALSE into r.
    ASSERT_TRUE(CadesMsgIsType(plain.get(), 0, CADES_BES, &r));
    EXPECT_FALSE(r);
    ASSERT_TRUE(CadesMsgIsType(plain.get(), 0, PKCS7_TYPE, &r));
    EXPECT_TRUE(r);
    // Failures leave the output alone.
    type = 7;
    EXPECT_FALSE(CadesMsgGetType(plain.get(), 3, &type));
    EXPECT_EQ(type, 7u);
    EXPECT_FALSE(CadesMsgGetType(plain.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // Five bytes are a truncated encoding. That must fail the call rather than come back as a
    // successful "no".
    EXPECT_FALSE(CadesMsgIsTypeEncoded(0, bes.data(), 5, CADES_BES, &r));
}

// The values are put into the message by hand, so what the readers return can be compared with the
// input byte for byte, in the order it was stored.
TEST_F(CadesVerify, ReadersReturnTheStoredValues) {
    Signer s(kSigners[3]);
    Msg m = decode(SignBes(s, false));
    Bytes inter = capi_test::pki("inter-rsa.der"), root = capi_test::pki("root-rsa.der");
    Bytes crl = capi_test::pki("inter-rsa.crl");
    Trovane::ASN1::CCertificateValues certValues;
    certValues.push_back(Trovane::CBlob(inter.data(), inter.size()));
    certValues.push_back(Trovane::CBlob(root.data(), root.size()));
    Trovane::CBlob cv = certValues.encode();
    Trovane::PKI::CAdES::CRevocationValues revValues;
    Trovane::CBlobList crls;
    crls.push_back(Trovane::CBlob(crl.data(), crl.size()));
    // Just the CRL list is set. The absent OCSP part is what the empty-array checks below depend
    // on.
    revValues.put_crlVals(&crls);
    Trovane::CBlob rv = revValues.encode();
    // These are far too short to be real time-stamp tokens, so the readers must hand the stored
    // values over without parsing them. They differ in the last octet, which lets the checks tell
    // their order.
    const Bytes token1 = {0x30, 0x03, 0x02, 0x01, 0x01}, token2 = {0x30, 0x03, 0x02, 0x01, 0x02};

    // Before any evidence: empty certificates, nothing else.
    PCRYPT_SEQUENCE_OF_ANY certs = nullptr, crlArr = nullptr, ocspArr = nullptr, stamps = nullptr;
    // A signer without a single unsigned attribute gives CRYPT_E_ATTRIBUTES_MISSING. Once it has
    // some, but none of the wanted kind, the code becomes CRYPT_E_NOT_FOUND, as the signature
    // time-stamp check further down expects.
    EXPECT_FALSE(CadesMsgGetCertificateValues(m.get(), 0, &certs));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ATTRIBUTES_MISSING);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.23",
                Bytes(cv.pbData(), cv.pbData() + cv.cbData()));
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.24",
                Bytes(rv.pbData(), rv.pbData() + rv.cbData()));
    // The same identifier is added twice, so the reader has to gather values across both additions
    // instead of stopping at the first match.
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.25", token1);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.25", token2);
    AddUnsigned(m.get(), "0.4.0.1733.2.4", token2);

    ASSERT_TRUE(CadesMsgGetCertificateValues(m.get(), 0, &certs)) << std::hex << CSP_GetLastError();
    ASSERT_EQ(certs->cValue, 2u);
    EXPECT_EQ(Blob(certs->rgValue[0]), inter);
    EXPECT_EQ(Blob(certs->rgValue[1]), root);
    CadesFreeBlobArray(certs);
    ASSERT_TRUE(CadesMsgGetRevocationValues(m.get(), 0, &crlArr, &ocspArr));
    ASSERT_EQ(crlArr->cValue, 1u);
    EXPECT_EQ(Blob(crlArr->rgValue[0]), crl);
    // A kind with no values still gets an array object, with a count of zero and a null rgValue.
    // It is therefore not a null pointer and has to be released like the other one.
    EXPECT_EQ(ocspArr->cValue, 0u);
    EXPECT_EQ(ocspArr->rgValue, nullptr);
    CadesFreeBlobArray(crlArr);
    CadesFreeBlobArray(ocspArr);
    ASSERT_TRUE(CadesMsgGetCadesCTimestamps(m.get(), 0, &stamps));
    ASSERT_EQ(stamps->cValue, 2u);
    EXPECT_EQ(Blob(stamps->rgValue[0]), token1);
    EXPECT_EQ(Blob(stamps->rgValue[1]), token2);
    CadesFreeBlobArray(stamps);
    ASSERT_TRUE(CadesMsgGetArchiveTimestamps(m.get(), 0, 0, nullptr, &stamps));
    ASSERT_EQ(stamps->cValue, 1u);
    CadesFreeBlobArray(stamps);
    // The array was freed just above, so the pointer is cleared. Otherwise it would keep the stale
    // address and the check that a failed call leaves it null could not hold.
    stamps = nullptr;
    EXPECT_FALSE(CadesMsgGetSignatureTimestamps(m.get(), 0, &stamps));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_EQ(stamps, nullptr);
    // The argument before the output has to be null. A pointer to anything, such as this integer,
    // is refused with E_INVALIDARG even though the attribute is present.
    int x = 0;
    EXPECT_FALSE(CadesMsgGetArchiveTimestamps(m.get(), 0, 0, &x, &stamps));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // The same through the encoded form, and what openssl reads from the message.
    Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    ASSERT_TRUE(
        CadesMsgGetCertificateValuesEncoded(0, signer.data(), (DWORD)signer.size(), &certs));
    EXPECT_EQ(certs->cValue, 2u);
    CadesFreeBlobArray(certs);
    EXPECT_FALSE(CadesMsgGetCertificateValuesEncoded(0, signer.data(), 4, &certs));
    EXPECT_FALSE(CadesMsgGetCertificateValuesEx(nullptr, &certs));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgGetCertificateValues(m.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // A second certificate-values attribute lists its certificates again, duplicates included.
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.23",
                Bytes(cv.pbData(), cv.pbData() + cv.cbData()));
    // The encoded signer is fetched again because the earlier bytes are a copy made before the
    // second attribute was added. Two attributes of two certificates each give the expected count
    // of 4.
    Bytes twice = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    ASSERT_TRUE(CadesMsgGetCertificateValuesEncoded(0, twice.data(), (DWORD)twice.size(), &certs));
    EXPECT_EQ(certs->cValue, 4u);
    CadesFreeBlobArray(certs);
}

// One message is signed through the helper with a GOST certificate and the other by openssl, so
// the reader is also tested on an attribute that a different implementation wrote.
TEST_F(CadesVerify, SigningCertificateIdentifier) {
    struct Case {
        Bytes msg;
        // This context is borrowed from gost or rsa, which have to outlive the cases.
        PCCERT_CONTEXT cert;
        ALG_ID alg;
    };
    Signer gost(kSigners[1]);
    capi_test::Cert rsa = capi_test::cert("signer-rsa");
    Case cases[] = {
        {SignBes(gost, false), gost.cert.get(), CertOIDToAlgId(gost.sc->hashOid)},
        {SignOpenssl("signer-rsa", "sha256", true, false), rsa.get(),
         CertOIDToAlgId("2.16.840.1.101.3.4.2.1")},
    };
    for (const Case& c : cases) {
        Msg m = decode(c.msg);
        PCRYPT_DATA_BLOB id = nullptr;
        ASSERT_TRUE(CadesMsgGetSigningCertId(m.get(), 0, &id)) << std::hex << CSP_GetLastError();
        // The blob starts with a CERT_ID, and the issuer and serial number bytes belong to the
        // same allocation. certId is therefore valid until CadesFreeBlob(id) and must not be used
        // after it.
        auto* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
        EXPECT_EQ(certId->dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
        EXPECT_TRUE(CertCompareCertificateName(
            kEnc, const_cast<CERT_NAME_BLOB*>(&certId->IssuerSerialNumber.Issuer),
            &c.cert->pCertInfo->Issuer));
        EXPECT_TRUE(
            SameBlob(certId->IssuerSerialNumber.SerialNumber, c.cert->pCertInfo->SerialNumber));
        // The size has to be exactly the structure plus the two variable parts, with no padding
        // between them or after them.
        EXPECT_EQ(id->cbData, sizeof(CERT_ID) + certId->IssuerSerialNumber.Issuer.cbData +
                                  certId->IssuerSerialNumber.SerialNumber.cbData);
        // The look-up by that identifier finds the certificate.
        capi_test::Store store = capi_test::memory_store();
        ASSERT_TRUE(
            CertAddCertificateContextToStore(store.get(), c.cert, CERT_STORE_ADD_ALWAYS, nullptr));
        // The search returns a context of its own that the caller has to free, apart from the one
        // held by the store.
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_CERT_ID, certId, nullptr);
        EXPECT_NE(found, nullptr);
        CertFreeCertificateContext(found);
        Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
        PCRYPT_DATA_BLOB encodedId = nullptr;
        ASSERT_TRUE(
            CadesMsgGetSigningCertIdEncoded(0, signer.data(), (DWORD)signer.size(), &encodedId));
        EXPECT_EQ(encodedId->cbData, id->cbData);
        CadesFreeBlob(encodedId);
        CadesFreeBlob(id);
        EXPECT_EQ(CadesMsgGetSigningCertIdHashAlg(m.get(), 0), c.alg);
        EXPECT_EQ(CadesMsgGetSigningCertIdHashAlgEncoded(0, signer.data(), (DWORD)signer.size()),
                  c.alg);
    }
    // No signing-certificate attribute.
    Msg plain = decode(SignOpenssl("signer-rsa", "sha256", false, false));
    PCRYPT_DATA_BLOB id = nullptr;
    EXPECT_FALSE(CadesMsgGetSigningCertId(plain.get(), 0, &id));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_EQ(id, nullptr);
    // The hash algorithm reader has no separate error result here: zero stands for a signer
    // without the attribute.
    EXPECT_EQ(CadesMsgGetSigningCertIdHashAlg(plain.get(), 0), 0u);
    EXPECT_FALSE(CadesMsgGetSigningCertId(plain.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgGetSigningCertIdEx(nullptr, &id));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
}

}  // namespace

namespace {

// ---- the readers beside what openssl cms -cmsout -print shows of the same signatures

// One line of an ASN.1 dump (openssl asn1parse -i, and the attribute values of cms -print): its
// depth and everything after it but the indentation (lengths, kind, type, value).
struct DumpLine {
    int depth;
    std::string text;
};
using Dump = std::vector<DumpLine>;

// A dump as one text, its depths as indentation (what a failed comparison shows).
std::string TextOf(const Dump& d) {
    std::string out;
    for (const DumpLine& l : d) {
        // The text keeps the header and content lengths, so two dumps compare equal only if the
        // encodings have the same lengths as well as the same structure and printed values.
        out += std::string((size_t)l.depth, ' ') + l.text + "\n";
    }
    return out;
}
std::vector<std::string> TextsOf(const std::vector<Dump>& dumps) {
    std::vector<std::string> out;
    for (const Dump& d : dumps) {
        out.push_back(TextOf(d));
    }
    return out;
}

// The offset at the start of a line is matched but dropped, because a value has other offsets
// inside a message than when it is dumped alone. For example "5:d=1 hl=2 l=   1 prim:  INTEGER
// :05" gives depth 1 and the text "hl=2 l=1 prim: INTEGER :05". A line that is not part of a dump
// returns false and leaves out untouched.
bool ParseDumpLine(const std::string& line, DumpLine* out) {
    static const std::regex re(
        R"(^\s*\d+:d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+|inf)\s+(prim|cons):\s*(.*?)\s*$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        return false;
    }
    out->depth = std::stoi(m[1].str());
    static const std::regex spaces(R"(\s+)");
    // openssl pads the type names into columns. Runs of white space become one space so that fixed
    // strings such as "OCTET STRING [HEX DUMP]:" can be searched for.
    std::string type = std::regex_replace(m[5].str(), spaces, " ");
    out->text = "hl=" + m[2].str() + " l=" + m[3].str() + " " + m[4].str() + ": " + type;
    return true;
}

// The subtree of the element at line i, its depths counted from that element.
Dump Subtree(const Dump& d, size_t i) {
    Dump out;
    // The dump lists a parent before its children, so a subtree ends at the first later line that
    // is not deeper than its root. From the first of the depths 1, 2, 2, 1 it takes three lines
    // and returns the depths 0, 1, 1. The test j == i admits the root itself.
    for (size_t j = i; j < d.size() && (j == i || d[j].depth > d[i].depth); ++j) {
        out.push_back({d[j].depth - d[i].depth, d[j].text});
    }
    return out;
}

// The subtrees of the children of the element at line i.
std::vector<Dump> Children(const Dump& d, size_t i) {
    std::vector<Dump> out;
    for (size_t j = i + 1; j < d.size() && d[j].depth > d[i].depth; ++j) {
        // Deeper lines are skipped here because Subtree has already taken them along with their
        // parent. An element without content gives an empty result.
        if (d[j].depth == d[i].depth + 1) {
            out.push_back(Subtree(d, j));
        }
    }
    return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length is compared first, since the unsigned subtraction would wrap round for a tail
    // longer than the string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// openssl asn1parse of one value.
Dump DumpOf(const Bytes& der) {
    std::string in = temp_path("value.der");
    write_file(in, der);
    EXPECT_TRUE(openssl("asn1parse -inform DER -i -in " + in));
    // The dump is read back from the log of the openssl call just made, so nothing may run openssl
    // in between. Lines in that log that are not dump lines are skipped by the parser.
    Bytes text = read_file(temp_path("openssl.log"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    Dump d;
    DumpLine l;
    for (std::string line; std::getline(lines, line);) {
        if (ParseDumpLine(line, &l)) {
            d.push_back(l);
        }
    }
    return d;
}

std::vector<Dump> DumpsOf(const std::vector<Bytes>& values) {
    std::vector<Dump> out;
    for (const Bytes& v : values) {
        out.push_back(DumpOf(v));
    }
    return out;
}

// An attribute of signer 0 as cms -print shows it: its OID and its values, each a scalar
// ("UTCTIME:...") or the dump of a SEQUENCE.
struct PrintedAttr {
    std::string oid;
    std::vector<std::string> scalars;
    std::vector<Dump> dumps;
};
struct Printed {
    std::vector<PrintedAttr> signedAttrs, unsignedAttrs;
    bool unsignedAbsent = false;
    // Returns the first attribute with that identifier, or null. The pointer leads into the vector
    // passed in and is valid as long as that vector is neither changed nor destroyed.
    const PrintedAttr* find(const std::vector<PrintedAttr>& attrs, const std::string& oid) const {
        for (const PrintedAttr& a : attrs) {
            if (a.oid == oid) {
                return &a;
            }
        }
        return nullptr;
    }
};

// Reads the print line by line as a small state machine: section says which attribute list is
// open, and inDump says whether dump lines belong to the last value begun. Several signers would
// all be collected into the same two lists, so the result describes one signer only for a message
// that has just one.
Printed PrintOf(const Bytes& msg) {
    std::string in = temp_path("print.p7s"), out = temp_path("print.txt");
    write_file(in, msg);
    EXPECT_TRUE(openssl("cms -cmsout -print -inform DER -in " + in + " -out " + out));
    Bytes text = read_file(out);
    std::istringstream lines(std::string(text.begin(), text.end()));
    // The identifier is taken in its numeric form from the parentheses at the end of the line,
    // which spares the callers openssl's names for the attributes.
    static const std::regex object(R"(^\s*object: .*\(([0-9.]+)\)\s*$)");
    static const std::regex signedStart(R"(^\s*signedAttrs:)"),
        unsignedStart(R"(^\s*unsignedAttrs:)"), signerEnd(R"(^\s*signatureAlgorithm:)"),
        absent(R"(^\s*<ABSENT>\s*$)"), sequence(R"(^\s*SEQUENCE:\s*$)"),
        scalar(R"(^\s*[A-Z ]+:\S)"), edges(R"(^\s+|\s+$)");
    Printed p;
    // Null means outside both lists. That test comes before the one for object lines, so the
    // identifiers printed for certificates and algorithms elsewhere in the message are not taken
    // for attributes.
    std::vector<PrintedAttr>* section = nullptr;
    DumpLine l;
    bool inDump = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, signedStart)) {
            section = &p.signedAttrs;
        } else if (std::regex_search(line, unsignedStart)) {
            section = &p.unsignedAttrs;
        } else if (std::regex_search(line, signerEnd)) {
            section = nullptr;
        } else if (section == nullptr) {
            continue;
        } else if (std::regex_match(line, m, object)) {
            section->push_back({m[1].str(), {}, {}});
            // A new attribute has no dump yet. Without this reset, a dump line before the next
            // SEQUENCE would call back() on an empty vector.
            inDump = false;
        } else if (ParseDumpLine(line, &l)) {
            if (inDump) {
                section->back().dumps.back().push_back(l);
            }
        } else if (std::regex_search(line, absent)) {
            // The same mark can stand under other headings, so it counts only while the unsigned
            // list is open.
            p.unsignedAbsent = section == &p.unsignedAttrs;
        } else if (!section->empty() && std::regex_search(line, sequence)) {
            section->back().dumps.emplace_back();
            inDump = true;
        } else if (!section->empty() && std::regex_search(line, scalar)) {
            section->back().scalars.push_back(std::regex_replace(line, edges, ""));
            inDump = false;
        }
    }
    return p;
}

// Lines of a dump whose text ends with tail.
std::vector<size_t> LinesEndingWith(const Dump& d, const std::string& tail) {
    std::vector<size_t> out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (EndsWith(d[i].text, tail)) {
            out.push_back(i);
        }
    }
    return out;
}

Bytes HexBytes(const std::string& hex) {
    Bytes out;
    // An odd last digit is ignored, and an empty string gives no bytes. For example "3082" becomes
    // the two bytes 0x30 and 0x82.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((BYTE)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string HexOf(const Bytes& b) {
    // Upper case is needed because the result is compared as text with the hex that openssl
    // prints.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The hex dump of the first OCTET STRING at or after line i.
std::string OctetsAfter(const Dump& d, size_t i) {
    for (; i < d.size(); ++i) {
        size_t at = d[i].text.find("OCTET STRING [HEX DUMP]:");
        if (at != std::string::npos) {
            // The searched label is 24 characters long, so this keeps just the hex digits after
            // its colon.
            return d[i].text.substr(at + 24);
        }
    }
    return {};
}

// Seconds since 1970 of a GeneralizedTime or of a FILETIME.
long long SecondsOfGeneralizedTime(const std::string& t) {
    std::tm tm{};
    // The first 14 characters are the date and time down to seconds; a fraction and the closing Z
    // are cut off. For example "19700101000130.5Z" gives 90.
    EXPECT_TRUE(strptime(t.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &tm) != nullptr) << t;
    // timegm reads the fields as UTC. mktime would shift the result by the local time zone.
    return (long long)timegm(&tm);
}
long long SecondsOf(const FILETIME& ft) {
    unsigned long long v = ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    // A FILETIME counts steps of 100 nanoseconds from 1601, and the constant is that count at the
    // start of 1970. For example 116444736900000000 leaves 900000000, which is 90 seconds. The
    // division drops fractions, just as the conversion from text does.
    return (long long)((v - 116444736000000000ULL) / 10000000ULL);
}

// genTime of a time-stamp token's dump, from the TSTInfo that openssl shows in hex.
long long GenTimeOf(const Dump& token) {
    // The content type identifier comes right before the content it describes, so the next OCTET
    // STRING in the dump is the encoded TSTInfo.
    std::vector<size_t> at = LinesEndingWith(token, ":id-smime-ct-TSTInfo");
    EXPECT_FALSE(at.empty());
    if (at.empty()) {
        return -1;
    }
    Bytes tst = HexBytes(OctetsAfter(token, at[0]));
    // TSTInfo: version, policy, messageImprint, serialNumber, genTime.
    std::vector<Bytes> fields = der_edit::elements(tst);
    for (const Bytes& f : fields) {
        // Tag 0x18 is GeneralizedTime, and the first one among the top-level fields is genTime.
        // The text starts after two octets, one for the tag and one for the length, which is
        // enough because such a time is far shorter than 128 octets.
        if (f.size() > 2 && f[0] == 0x18) {
            return SecondsOfGeneralizedTime(std::string(f.begin() + 2, f.end()));
        }
    }
    ADD_FAILURE() << "no genTime";
    return -1;
}

// Copies the values out and then releases the array, so the caller must not touch it afterwards. A
// null array, as a failed reader leaves it, gives an empty list.
std::vector<Bytes> Take(PCRYPT_SEQUENCE_OF_ANY a) {
    std::vector<Bytes> out;
    for (DWORD i = 0; a != nullptr && i < a->cValue; ++i) {
        out.push_back(Blob(a->rgValue[i]));
    }
    CadesFreeBlobArray(a);
    return out;
}

// Signer 0 in the readers' three input forms.
struct ReaderInput {
    HCRYPTMSG msg;
    Bytes encoded, decoded;
    // The buffer holds a CMSG_SIGNER_INFO whose inner pointers lead into that same buffer. A copy
    // of the vector would still point into the original, so the input is passed by reference and
    // has to outlive the call.
    PCMSG_SIGNER_INFO ex() const {
        return reinterpret_cast<PCMSG_SIGNER_INFO>(const_cast<BYTE*>(decoded.data()));
    }
};
enum Form { kMessage, kDecoded, kEncoded };
// A reader in one input form: its result, the last error when it failed, its arrays.
struct ReaderResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::vector<Bytes> first, second;
};
using Reader =
    std::function<BOOL(const ReaderInput&, Form, PCRYPT_SEQUENCE_OF_ANY*, PCRYPT_SEQUENCE_OF_ANY*)>;

ReaderResult RunReader(const Reader& r, const ReaderInput& in, Form f) {
    PCRYPT_SEQUENCE_OF_ANY a = nullptr, b = nullptr;
    ReaderResult out;
    out.ok = r(in, f, &a, &b);
    // The error is read straight after the reader returns, before Take makes further library calls
    // that could replace it.
    out.error = out.ok ? 0 : CSP_GetLastError();
    out.first = Take(a);
    out.second = Take(b);
    return out;
}

// Readers of one array, in the three forms.
template <class P, class X, class E>
Reader OneArray(P plain, X ex, E encoded) {
    // The three functions are captured by value, so the Reader can outlive the arguments of
    // OneArray. The second output is ignored and stays null, which RunReader turns into an empty
    // list.
    return [=](const ReaderInput& in, Form f, PCRYPT_SEQUENCE_OF_ANY* a, PCRYPT_SEQUENCE_OF_ANY*) {
        return f == kMessage   ? plain(in.msg, 0, a)
               : f == kDecoded ? ex(in.ex(), a)
                               : encoded(0, in.encoded.data(), (DWORD)in.encoded.size(), a);
    };
}

const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
const char kCadesCOid[] = "1.2.840.113549.1.9.16.2.25";

// The dumps of the certificates a certificate-values value holds (its top element at line i).
void CertificatesAt(const Dump& d, size_t i, std::vector<Dump>* out) {
    // Every direct child is taken as one item, so line i has to be the list itself and not a tag
    // around it. The test relies on the same rule for CRLs and OCSP responses.
    for (Dump& c : Children(d, i)) {
        out->push_back(std::move(c));
    }
}

// Every reader returns, in each input form, exactly the values that openssl prints for signer 0:
// the signing time, the signing-certificate identifier and its hash, the certificate values (the
// time-stamp tokens' own included), the CRLs and OCSP responses, and each kind of time-stamp token
// with its genTime, which is the time verification reports.
TEST_F(CadesVerifyEnhanced, ReadersAgreeWithOpensslPrint) {
    Signer gost(kSigners[1]);
    Bytes besRsa = SignOpenssl("signer-rsa", "sha256", true, false);
    // Made ahead of the table because it is the input from which the archive form in the last row
    // is built.
    Bytes xlRsa = Enhance(besRsa, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Row {
        const char* name;
        Bytes msg;
        DWORD form;
    } rows[] = {
        {"BES by openssl", besRsa, CADES_BES},
        {"BES, GOST R 34.11-2012 certificate hash", SignBes(gost, false), CADES_BES},
        {"T", Enhance(besRsa, CADES_T, "tsa-rsa"), CADES_T},
        {"X Long Type 1, GOST", Enhance(SignBes(gost, false), CADES_X_LONG_TYPE_1, "tsa-gost"),
         CADES_X_LONG_TYPE_1},
        {"A", Enhance(xlRsa, CADES_A, "tsa-rsa"), CADES_A},
    };
    struct StampKind {
        const char* oid;
        Reader read;
        // A pointer to member lets one loop read the matching time from the verification result
        // for all the kinds of stamp.
        FILETIME* CADES_VERIFICATION_INFO::*time;
    } stampKinds[] = {
        {kTs,
         OneArray(CadesMsgGetSignatureTimestamps, CadesMsgGetSignatureTimestampsEx,
                  CadesMsgGetSignatureTimestampsEncoded),
         &CADES_VERIFICATION_INFO::pSignatureTimeStampTime},
        {kCadesCOid,
         OneArray(CadesMsgGetCadesCTimestamps, CadesMsgGetCadesCTimestampsEx,
                  CadesMsgGetCadesCTimestampsEncoded),
         &CADES_VERIFICATION_INFO::pCadesCTimeStampTime},
        {kArchiveOid,
         OneArray(
             [](HCRYPTMSG m, DWORD i, PCRYPT_SEQUENCE_OF_ANY* a) {
                 // The wrappers fix the two extra arguments of the archive readers at zero and
                 // null, which gives them the signature that OneArray calls.
                 return CadesMsgGetArchiveTimestamps(m, i, 0, nullptr, a);
             },
             [](PCMSG_SIGNER_INFO s, PCRYPT_SEQUENCE_OF_ANY* a) {
                 return CadesMsgGetArchiveTimestampsEx(s, 0, nullptr, a);
             },
             [](DWORD e, const BYTE* p, DWORD n, PCRYPT_SEQUENCE_OF_ANY* a) {
                 return CadesMsgGetArchiveTimestampsEncoded(e, p, n, 0, nullptr, a);
             }),
         &CADES_VERIFICATION_INFO::pArchiveTimeStampTime},
    };
    Reader certificates = OneArray(CadesMsgGetCertificateValues, CadesMsgGetCertificateValuesEx,
                                   CadesMsgGetCertificateValuesEncoded);
    // This reader fills two arrays, so OneArray, which passes on just the first, does not fit it.
    Reader revocation = [](const ReaderInput& in, Form f, PCRYPT_SEQUENCE_OF_ANY* a,
                           PCRYPT_SEQUENCE_OF_ANY* b) {
        return f == kMessage   ? CadesMsgGetRevocationValues(in.msg, 0, a, b)
               : f == kDecoded ? CadesMsgGetRevocationValuesEx(in.ex(), a, b)
                               : CadesMsgGetRevocationValuesEncoded(0, in.encoded.data(),
                                                                    (DWORD)in.encoded.size(), a, b);
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.msg.empty());
        Verdict v = VerifyAttached(row.msg, row.form);
        ASSERT_TRUE(v.ok) << std::hex << v.error;
        Printed p = PrintOf(row.msg);
        Msg m = decode(row.msg);
        // All three inputs come from the same open message, so a difference between the forms lies
        // in the readers and not in the data.
        ReaderInput in{m.get(), param(m.get(), CMSG_ENCODED_SIGNER, 0),
                       param(m.get(), CMSG_SIGNER_INFO_PARAM, 0)};
        // A reader's result in each form against what the print leads to expect: the values'
        // dumps, or a failure with code when the attribute is absent (the message form fails
        // with the platform's code when the signer has no unsigned attributes at all).
        auto expect = [&](const char* what, const Reader& r, const std::vector<Dump>* first,
                          const std::vector<Dump>* second, DWORD absentError) {
            SCOPED_TRACE(what);
            for (Form f : {kMessage, kDecoded, kEncoded}) {
                SCOPED_TRACE(f);
                ReaderResult got = RunReader(r, in, f);
                if (f == kMessage && p.unsignedAbsent) {
                    EXPECT_FALSE(got.ok);
                    continue;
                }
                // A null list means that the attribute is absent and a failure is expected. An
                // empty list means something else: the reader has to succeed and return no values.
                if (first == nullptr) {
                    EXPECT_FALSE(got.ok);
                    EXPECT_EQ(got.error, absentError) << std::hex << got.error;
                    continue;
                }
                // Inside this lambda a failed ASSERT leaves just the lambda, so the remaining
                // checks of the row still run.
                ASSERT_TRUE(got.ok) << std::hex << got.error;
                EXPECT_EQ(got.first.size(), first->size());
                EXPECT_EQ(TextsOf(DumpsOf(got.first)), TextsOf(*first));
                if (second != nullptr) {
                    EXPECT_EQ(TextsOf(DumpsOf(got.second)), TextsOf(*second));
                }
            }
        };

        // The signing time.
        const PrintedAttr* signingTime = p.find(p.signedAttrs, "1.2.840.113549.1.9.5");
        ASSERT_NE(signingTime, nullptr);
        ASSERT_EQ(signingTime->scalars.size(), 1u);
        ASSERT_NE(v.info->pSigningTime, nullptr);
        {
            std::time_t t = (std::time_t)SecondsOf(*v.info->pSigningTime);
            char text[64];
            // %e pads a one-digit day with a space, as openssl does. The printed scalar is trimmed
            // at its ends only, so the double space inside it has to match.
            std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", std::gmtime(&t));
            EXPECT_EQ(signingTime->scalars[0], std::string("UTCTIME:") + text);
        }

        // The signing-certificate identifier: issuer, serial number, and the hash of the
        // certificate it names under the algorithm the reader gives.
        const PrintedAttr* certId = p.find(p.signedAttrs, "1.2.840.113549.1.9.16.2.47");
        // The attribute ending in 47 is preferred, and the one ending in 12 is used when the first
        // is not there.
        if (certId == nullptr) {
            certId = p.find(p.signedAttrs, "1.2.840.113549.1.9.16.2.12");
        }
        ASSERT_NE(certId, nullptr);
        ASSERT_EQ(certId->dumps.size(), 1u);
        const Dump& id = certId->dumps[0];
        // The issuer is a directory name under the context tag 4, and that tag wraps the name
        // itself. The line after it is therefore the root of the name compared below.
        std::vector<size_t> names = LinesEndingWith(id, "cont [ 4 ]");
        ASSERT_FALSE(names.empty());
        PCRYPT_DATA_BLOB idBlob = nullptr;
        ASSERT_TRUE(CadesMsgGetSigningCertId(m.get(), 0, &idBlob));
        const CERT_ID* certIdRead = reinterpret_cast<const CERT_ID*>(idBlob->pbData);
        const CRYPT_INTEGER_BLOB& serial = certIdRead->IssuerSerialNumber.SerialNumber;
        Bytes serialBe(serial.pbData, serial.pbData + serial.cbData);
        // The platform stores integers with the lowest octet first while openssl prints the
        // highest first. The bytes are copied before they are reversed, so they also survive the
        // release of the blob.
        std::reverse(serialBe.begin(), serialBe.end());
        EXPECT_EQ(TextOf(DumpOf(Blob(certIdRead->IssuerSerialNumber.Issuer))),
                  TextOf(Subtree(id, names[0] + 1)));
        CadesFreeBlob(idBlob);
        std::string printedSerial;
        for (size_t i = names[0] + 1; i < id.size(); ++i) {
            // The serial number follows the list of names and lies at a smaller depth than the tag
            // 4 line, whereas the parts of the name are deeper. The depth test keeps the search
            // out of the name.
            if (id[i].depth < id[names[0]].depth &&
                id[i].text.find("INTEGER :") != std::string::npos) {
                // The search for the colon starts at the word INTEGER, because the text has an
                // earlier colon after "prim".
                printedSerial =
                    id[i].text.substr(id[i].text.find(':', id[i].text.find("INTEGER")) + 1);
                break;
            }
        }
        // Leading zeros are removed from both sides, as the two notations may differ in padding:
        // "00A7" and "A7" both become "A7". A string of zeros becomes empty.
        auto unpadded = [](std::string s) {
            return s.erase(0, std::min(s.find_first_not_of('0'), s.size()));
        };
        EXPECT_EQ(unpadded(printedSerial), unpadded(HexOf(serialBe)));
        ALG_ID alg = CadesMsgGetSigningCertIdHashAlg(m.get(), 0);
        ASSERT_NE(alg, 0u);
        ASSERT_NE(v.info->pSignerCert, nullptr);
        Bytes signerCert(v.info->pSignerCert->pbCertEncoded,
                         v.info->pSignerCert->pbCertEncoded + v.info->pSignerCert->cbCertEncoded);
        // The hash stands ahead of the issuer and serial number, so the first OCTET STRING of the
        // attribute is the one wanted. It is compared with a fresh hash of the certificate that
        // verification settled on, made with the algorithm the reader named.
        EXPECT_EQ(HexOf(HashOf(signerCert, CertAlgIdToOID(alg))), OctetsAfter(id, 0));

        // Certificate values: the tokens' own and the signer's, in attribute order.
        bool anyCertValues = false;
        std::vector<Dump> certs;
        for (const PrintedAttr& a : p.unsignedAttrs) {
            // Signature time-stamp tokens are searched for certificate values of their own. The
            // order of this loop matters, since the reader's result is compared position by
            // position.
            if (a.oid == kTs) {
                for (const Dump& token : a.dumps) {
                    for (size_t at : LinesEndingWith(token, ":id-smime-aa-ets-certValues")) {
                        // OBJECT, then the SET of values and the one CertificateValues.
                        CertificatesAt(token, at + 2, &certs);
                    }
                }
            } else if (a.oid == kCertValuesOid) {
                anyCertValues = true;
                ASSERT_EQ(a.dumps.size(), 1u);
                CertificatesAt(a.dumps[0], 0, &certs);
            }
        }
        EXPECT_EQ(anyCertValues, row.form == CADES_X_LONG_TYPE_1 || row.form == CADES_A);
        // The list is passed even when it is empty, because missing certificate values are not an
        // error for the decoded and encoded forms. The error code is then not used, hence the 0.
        expect("certificate values", certificates, &certs, nullptr, 0);

        // Revocation values: the CRLs ([0]) and basic OCSP responses ([1]) of the first attribute.
        const PrintedAttr* rev = p.find(p.unsignedAttrs, kRevValuesOid);
        std::vector<Dump> crls, ocsp;
        if (rev != nullptr) {
            ASSERT_EQ(rev->dumps.size(), 1u);
            const Dump& d = rev->dumps[0];
            for (size_t i = 1; i < d.size(); ++i) {
                // Only tags directly below the top element count, since the same tags can occur
                // deep inside a CRL or a response. The list itself is on the line after the tag,
                // hence i + 1.
                if (d[i].depth == 1 &&
                    (EndsWith(d[i].text, "cont [ 0 ]") || EndsWith(d[i].text, "cont [ 1 ]"))) {
                    CertificatesAt(d, i + 1, EndsWith(d[i].text, "cont [ 0 ]") ? &crls : &ocsp);
                }
            }
            EXPECT_FALSE(crls.empty() && ocsp.empty());
        }
        expect("revocation values", revocation, rev != nullptr ? &crls : nullptr, &ocsp,
               (DWORD)CRYPT_E_NOT_FOUND);

        // The time-stamp tokens of each kind, and the earliest genTime as verification saw it.
        for (const StampKind& k : stampKinds) {
            SCOPED_TRACE(k.oid);
            std::vector<Dump> tokens;
            // A negative value means that no token has been seen yet, so the first time replaces
            // it and later ones lower it. Times of 100 and then 90 leave 90.
            long long earliest = -1;
            for (const PrintedAttr& a : p.unsignedAttrs) {
                if (a.oid != k.oid) {
                    continue;
                }
                for (const Dump& token : a.dumps) {
                    tokens.push_back(token);
                    long long t = GenTimeOf(token);
                    earliest = earliest < 0 ? t : std::min(earliest, t);
                }
            }
            expect("time-stamp tokens", k.read, tokens.empty() ? nullptr : &tokens, nullptr,
                   (DWORD)CRYPT_E_NOT_FOUND);
            FILETIME* verified = v.info.get()->*k.time;
            // Without a token of this kind, verification must leave the time pointer null instead
            // of reporting some default time.
            if (tokens.empty()) {
                EXPECT_EQ(verified, nullptr);
            } else {
                ASSERT_NE(verified, nullptr);
                EXPECT_EQ(SecondsOf(*verified), earliest);
            }
        }
    }
}

}  // namespace
