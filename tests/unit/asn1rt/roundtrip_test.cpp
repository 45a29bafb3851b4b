// Structures of every family built with their optional members absent and present: encode, then
// decode, then encode again gives the same bytes, and the decoded value has what was set.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "asn1data/asn1data.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;

namespace {

// Builders fill a structure in ctxt; `full` sets every optional member.
struct Helpers {
    // Target of the allocations the helpers make through rtNew, rtMemHeapStrDup and the rtSet and
    // rtSeqOf calls. A built value is usable until this context is freed, so the test frees it
    // after the last read of that value.
    ASN1CTXT* c;
    // Returns the identifier by value, for members embedded in their structure. A text that does
    // not parse fails the test through EXPECT but does not stop it, so the build goes on with
    // whatever is in o.
    ASN1OBJID oid(const char* t) {
        ASN1OBJID o{};
        EXPECT_EQ(rtOidFromText(t, &o), 0);
        return o;
    }
    // Same identifier, but placed in context memory: optional members are pointers, and a null
    // pointer is how a builder says "absent".
    ASN1OBJID* oidp(const char* t) {
        auto* o = rtNew<ASN1OBJID>(c);
        *o = oid(t);
        return o;
    }
    // The length is taken up to the first zero byte, so content holding a zero cannot go through
    // here. The Extension row calls rtSetOctStr itself with a length of 2 for that reason.
    ASN1TDynOctStr octs(const char* s) {
        ASN1TDynOctStr o{};
        EXPECT_EQ(rtSetOctStr(c, &o, s, std::string(s).size()), 0);
        return o;
    }
    ASN1TDynOctStr* octsp(const char* s) {
        auto* o = rtNew<ASN1TDynOctStr>(c);
        *o = octs(s);
        return o;
    }
    // Takes the hex of one complete encoding, tag and length included, because an open type is
    // written out as it stands: "0500" is NULL, "160161" is an IA5String of one character. The
    // vector b ends with this call, so the result relies on rtSetOpenType keeping its own copy in
    // the context.
    ASN1TOpenType open(const char* h) {
        Bytes b = asn1test::hex(h);
        ASN1TOpenType o{};
        EXPECT_EQ(rtSetOpenType(c, &o, b.data(), b.size()), 0);
        return o;
    }
    ASN1TOpenType* openp(const char* h) {
        auto* o = rtNew<ASN1TOpenType>(c);
        *o = open(h);
        return o;
    }
    const char* text(const char* s) { return rtMemHeapStrDup(c, s); }
    // A pointer lets zero be told apart from absent: intp(0) gives a present member of value 0,
    // while nullptr leaves the member out.
    ASN1INT* intp(int v) {
        auto* p = rtNew<ASN1INT>(c);
        *p = v;
        return p;
    }
    // With nullParams the parameters are an explicit NULL (0500); otherwise the pointer stays null
    // and the field is left out altogether. The two forms give different bytes, which the SHA-256
    // default test below depends on.
    ASN1T_AlgorithmIdentifier alg(const char* o, bool nullParams) {
        ASN1T_AlgorithmIdentifier a{};
        a.algorithm = oid(o);
        if (nullParams) {
            a.parameters = openp("0500");
        }
        return a;
    }
    ASN1T_Name name(const char* cn) {
        ASN1T_Name n{};
        n.t = T_Name_rdnSequence;
        rtSeqOfInit(c, &n.u.rdnSequence);
        // A null list is a valid start: the first append creates it and stores the handle back
        // through the pointer.
        ASN1TSeqOfList rdn = nullptr;
        auto* atav = rtSeqOfAppendNew<ASN1T_AttributeTypeAndValue>(c, &rdn);
        atav->type = oid("2.5.4.3");
        // Tag 0C, then a zero and the length digit, then two hex digits for each character. For
        // "CA" the length is 2 and the result is 0C024341.
        std::string v = std::string("0C0") + std::to_string(std::string(cn).size());
        for (const char* p = cn; *p; ++p) {
            char h[3];
            // Without the cast a byte above 0x7F would be widened as a negative number where char
            // is signed and print as FFFFFFxx, of which the three-byte buffer keeps just "FF".
            snprintf(h, sizeof h, "%02X", (unsigned char)*p);
            v += h;
        }
        atav->value = open(v.c_str());
        // Must follow the append above: rdn is null until then, and it is the handle itself that
        // goes into the outer list.
        rtSeqOfAppend(c, &n.u.rdnSequence, rdn);
        return n;
    }
    // Returned by pointer so that it can be appended to a list of names or set as an optional
    // member; where a name is embedded, as in RevAnnContent, the caller dereferences it.
    ASN1T_GeneralName* dns(const char* host) {
        auto* g = rtNew<ASN1T_GeneralName>(c);
        g->t = T_GeneralName_dNSName;
        g->u.dNSName = text(host);
        return g;
    }
    // One non-critical extension, enough to make an optional extension list present. A caller that
    // wants the list absent leaves the member null.
    ASN1T_Extensions extensions() {
        ASN1T_Extensions list = nullptr;
        auto* e = rtSeqOfAppendNew<ASN1T_Extension>(c, &list);
        e->extnID = oid("1.3.6.1.5.5.7.48.1.2");
        // The content is itself an OCTET STRING, 04 02 6E 6E. The letter n is not a hex digit, so
        // the escape \x02 ends before it.
        e->extnValue = octs("\x04\x02nn");
        return list;
    }
    // The issuer is a list of general names, not a single name, so the host is appended; the null
    // list from rtNew is created by that append. Serial numbers are given as hex text with a 0x
    // prefix.
    ASN1T_IssuerSerial* issuerSerial() {
        auto* is = rtNew<ASN1T_IssuerSerial>(c);
        rtSeqOfAppend(c, &is->issuer, dns("ca.example"));
        is->serialNumber = text("0x0102");
        return is;
    }
};

// One structure type under test. The table ties a type-erased builder to the item that describes
// its layout, so one loop can serve unrelated types.
struct Row {
    const char* name;
    // A function rather than a pointer to data, called at each use. It must describe the same type
    // that build returns: the void pointer hides a mismatch from the compiler, and the encoder
    // would then read the memory by the wrong layout.
    const ASN1_ITEM* (*item)(void);
    // Called once with full false and once with full true, each time with a fresh context. The
    // value returned belongs to that context, so the caller does not delete it.
    std::function<void*(Helpers&, bool full)> build;
    // Compared for the full variant only; with nullptr the row rests on the round trip alone. Some
    // of these strings contain spaces to set parts off, which asn1test::hex has to skip.
    const char* expectedFullHex;  // optional check of the complete encoding
};

// Shortens the builders. They set just the members they need and leave the others as rtNew gives
// them, so absent members depend on rtNew handing out zeroed memory.
template <class T>
T* make(Helpers& h) {
    return rtNew<T>(h.c);
}

// To add a type, give its item, a builder that fills the mandatory members on both passes and the
// optional ones when full is set, and the expected bytes if they are short enough to work out by
// hand.
const Row kRows[] = {
    {"AlgorithmIdentifier", AlgorithmIdentifier_it,
     [](Helpers& h, bool full) -> void* {
         // The full bytes add up as 2 + 8 for the identifier and 2 for the NULL, 12 in all, hence
         // 30 0C.
         auto* v = make<ASN1T_AlgorithmIdentifier>(h);
         *v = h.alg("1.2.643.7.1.1.2.2", full);
         return v;
     },
     "300C06082A85030701010202 0500"},
    {"Extension", Extension_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_Extension>(h);
         v->extnID = h.oid("2.5.29.19");
         // False is the default value of this member, which DER leaves out, so the flag is present
         // just when it is true. Full: 5 bytes of identifier, 3 of 0101FF and 4 of value make 12,
         // hence 30 0C.
         v->critical = full;
         rtSetOctStr(h.c, &v->extnValue, "\x30\x00", 2);
         return v;
     },
     "300C0603551D130101FF04023000"},
    {"BasicConstraints", BasicConstraints_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_BasicConstraints>(h);
         v->cA = full;
         // Zero is a meaningful path length, so it has to survive as 020100 and not be taken for a
         // missing member.
         v->pathLenConstraint = full ? h.intp(0) : nullptr;
         return v;
     },
     "30060101FF020100"},
    {"AuthorityKeyIdentifier", AuthorityKeyIdentifier_it,
     [](Helpers& h, bool full) -> void* {
         // In the minimal pass nothing is set and the encoding is an empty SEQUENCE, which is
         // still two bytes long, so the test's check for a positive length holds.
         auto* v = make<ASN1T_AuthorityKeyIdentifier>(h);
         if (full) {
             v->keyIdentifier = h.octsp("k");
             // The tag 82 occurs twice in the expected bytes with different meanings: inside A1 it
             // marks the dNSName alternative, after it the serial number. The sizes are 3 + 5 + 3
             // = 11, hence 30 0B.
             rtSeqOfAppend(h.c, &v->authorityCertIssuer, h.dns("a"));
             v->authorityCertSerialNumber = h.text("0x05");
         }
         return v;
     },
     "300B80016BA1038201618201 05"},
    {"DistributionPoint", DistributionPoint_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_DistributionPoint>(h);
         if (full) {
             // This member is a choice, so its own tag has to wrap the tag of the chosen
             // alternative: A0 05 for the member, then A0 03 for fullName, then 82 01 63 for the
             // host name.
             v->distributionPoint = rtNew<ASN1T_DistributionPointName>(h.c);
             v->distributionPoint->t = T_DistributionPointName_fullName;
             rtSeqOfAppend(h.c, &v->distributionPoint->u.fullName, h.dns("c"));
             v->reasons = rtNew<ASN1TDynBitStr>(h.c);
             // keyCompromise is bit 1, counted from the top of the first byte, so the byte is
             // 0x40. The last six bits are unused, and the content becomes 06 40.
             rtBitStrSet(h.c, v->reasons, ReasonFlags_keyCompromise, true);
             rtSeqOfAppend(h.c, &v->cRLIssuer, h.dns("i"));
         }
         return v;
     },
     "3010A005A0038201 63 8102 0640 A2038201 69"},
    {"PrivateKeyUsagePeriod", PrivateKeyUsagePeriod_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_PrivateKeyUsagePeriod>(h);
         if (full) {
             v->notBefore = h.text("20240101000000Z");
             v->notAfter = h.text("20250101000000Z");
         }
         return v;
     },
     nullptr},
    {"IssuingDistributionPoint", IssuingDistributionPoint_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_IssuingDistributionPoint>(h);
         // Only the two flags that are set show up, as 82 01 FF and 84 01 FF. The other flags stay
         // false, their default, and take no bytes.
         v->onlyContainsCACerts = full;
         v->indirectCRL = full;
         return v;
     },
     "30068201FF8401FF"},
    {"PolicyInformation", PolicyInformation_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_PolicyInformation>(h);
         v->policyIdentifier = h.oid("1.2.3");
         if (full) {
             auto* q = rtSeqOfAppendNew<ASN1T_PolicyQualifierInfo>(h.c, &v->policyQualifiers);
             q->policyQualifierId = h.oid("1.3.6.1.5.5.7.2.1");
             q->qualifier = h.open("160161");
         }
         return v;
     },
     nullptr},
    {"ContentInfo", ContentInfo_it,
     [](Helpers& h, bool) -> void* {
         // The flag is ignored, so both passes build the same value and the expected bytes fit
         // either. The content is wrapped in an explicit tag: 04 01 41 becomes A0 03 04 01 41.
         auto* v = make<ASN1T_ContentInfo>(h);
         v->contentType = h.oid("1.2.840.113549.1.7.1");
         v->content = h.open("040141");
         return v;
     },
     "301006092A864886F70D010701A003040141"},
    {"SignerInfo", SignerInfo_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_SignerInfo>(h);
         // CMS ties the version to the kind of signer identifier: 3 with a subject key identifier,
         // 1 with issuer and serial number. The two passes therefore cover both alternatives of
         // the choice as well as the optional attributes.
         v->version = full ? 3 : 1;
         if (full) {
             v->sid.t = T_SignerIdentifier_subjectKeyIdentifier;
             v->sid.u.subjectKeyIdentifier = h.octsp("id");
         } else {
             v->sid.t = T_SignerIdentifier_issuerAndSerialNumber;
             v->sid.u.issuerAndSerialNumber = rtNew<ASN1T_IssuerAndSerialNumber>(h.c);
             v->sid.u.issuerAndSerialNumber->issuer = h.name("CA");
             v->sid.u.issuerAndSerialNumber->serialNumber = h.text("0x01");
         }
         v->digestAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
         if (full) {
             auto* a = rtSeqOfAppendNew<ASN1T_Attribute>(h.c, &v->signedAttrs);
             a->attrType = h.oid("1.2.840.113549.1.9.3");
             // Attribute values are a list of open types held by pointer. This one is a content
             // type attribute, whose value is an encoded object identifier.
             rtSeqOfAppend(h.c, &a->attrValues, h.openp("06092A864886F70D010701"));
             auto* u = rtSeqOfAppendNew<ASN1T_Attribute>(h.c, &v->unsignedAttrs);
             u->attrType = h.oid("1.2.3.4");
             rtSeqOfAppend(h.c, &u->attrValues, h.openp("0500"));
         }
         v->signatureAlgorithm = h.alg("1.2.643.7.1.1.1.1", false);
         v->signature = h.octs("sig");
         return v;
     },
     nullptr},
    {"SigningCertificate", SigningCertificate_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_SigningCertificate>(h);
         auto* id = rtSeqOfAppendNew<ASN1T_ESSCertID>(h.c, &v->certs);
         // Twenty characters, the size of a SHA-1 hash.
         id->certHash = h.octs("01234567890123456789");
         if (full) {
             id->issuerSerial = h.issuerSerial();
             auto* p = rtSeqOfAppendNew<ASN1T_PolicyInformation>(h.c, &v->policies);
             p->policyIdentifier = h.oid("1.2.3");
         }
         return v;
     },
     nullptr},
    {"SigningCertificateV2", SigningCertificateV2_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_SigningCertificateV2>(h);
         auto* id = rtSeqOfAppendNew<ASN1T_ESSCertIDv2>(h.c, &v->certs);
         if (full) {
             // Here a null pointer stands for the default algorithm, SHA-256. The full pass names
             // a different one, so the member must be written; the default itself is covered by
             // the separate test at the end.
             id->hashAlgorithm = rtNew<ASN1T_AlgorithmIdentifier>(h.c);
             *id->hashAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
             id->issuerSerial = h.issuerSerial();
         }
         id->certHash = h.octs("h");
         return v;
     },
     nullptr},
    {"TimeStampReq", TimeStampReq_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_TimeStampReq>(h);
         v->version = 1;
         v->messageImprint.hashAlgorithm = h.alg("2.16.840.1.101.3.4.2.1", full);
         v->messageImprint.hashedMessage = h.octs("digest");
         if (full) {
             v->reqPolicy = h.oidp("1.2.3");
             // The value is 255. Its top bit would make a one-byte INTEGER negative, so the
             // leading zero byte belongs to the encoding: 02 02 00 FF.
             v->nonce = h.text("0x00FF");
             v->certReq = 1;
             v->extensions = h.extensions();
         }
         return v;
     },
     nullptr},
    {"TSTInfo", TSTInfo_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_TSTInfo>(h);
         v->version = 1;
         v->policy = h.oid("1.2.3");
         v->messageImprint.hashAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
         v->messageImprint.hashedMessage = h.octs("d");
         // 0x7F is the largest positive value that fits in one content byte, while the nonce of
         // the full pass, 0x80, is the first with the top bit set.
         v->serialNumber = h.text("0x7F");
         // The fraction has no trailing zero, as DER demands of a GeneralizedTime.
         v->genTime = h.text("20240102030405.123Z");
         if (full) {
             v->accuracy = rtNew<ASN1T_Accuracy>(h.c);
             v->accuracy->seconds = h.intp(1);
             v->accuracy->millis = h.intp(2);
             v->accuracy->micros = h.intp(3);
             v->ordering = 1;
             v->nonce = h.text("0x80");
             v->tsa = h.dns("tsa");
             v->extensions = h.extensions();
         }
         return v;
     },
     nullptr},
    {"TimeStampResp", TimeStampResp_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_TimeStampResp>(h);
         v->status.status = full ? PKIStatus_rejection : PKIStatus_granted;
         if (full) {
             // UTF-8 text outside ASCII, so bytes above 0x7F have to pass through the string copy
             // and the encoder unchanged.
             rtSeqOfAppend(h.c, &v->status.statusString, h.text("\xD0\x9D\xD0\xB5\xD1\x82"));
             v->status.failInfo = rtNew<ASN1TDynBitStr>(h.c);
             rtBitStrSet(h.c, v->status.failInfo, PKIFailureInfo_badAlg, true);
             // The token accompanies a rejection because the full pass sets every optional member;
             // the row tests the encoding, not whether the response makes sense as a protocol
             // message.
             v->timeStampToken = rtNew<ASN1T_ContentInfo>(h.c);
             v->timeStampToken->contentType = h.oid("1.2.840.113549.1.7.2");
             v->timeStampToken->content = h.open("3000");
         }
         return v;
     },
     nullptr},
    {"TimeStampAuthenticodeRequest", TimeStampAuthenticodeRequest_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_TimeStampAuthenticodeRequest>(h);
         v->countersignatureType = h.oid("1.3.6.1.4.1.311.3.2.1");
         if (full) {
             rtSeqOfInit(h.c, &v->attributes);  // present and empty
         }
         v->content.contentType = h.oid("1.2.840.113549.1.7.1");
         v->content.content = h.open("040141");
         return v;
     },
     nullptr},
    {"InfoTypeAndValue", InfoTypeAndValue_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_InfoTypeAndValue>(h);
         v->infoType = h.oid("1.3.6.1.5.5.7.4.1");
         v->infoValue = full ? h.openp("0500") : nullptr;
         return v;
     },
     nullptr},
    {"RevAnnContent", RevAnnContent_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_RevAnnContent>(h);
         v->status = PKIStatus_revocationWarning;
         // The issuer is embedded in certId, so the structure is copied out of context memory. The
         // copy still points at the same host text, which lives as long as the context.
         v->certId.issuer = *h.dns("ca");
         v->certId.serialNumber = h.text("0x01");
         v->willBeRevokedAt = h.text("20240101000000Z");
         v->badSinceDate = h.text("20230101000000Z");
         if (full) {
             v->crlDetails = h.extensions();
         }
         return v;
     },
     nullptr},
    {"OCSPRequest", OCSPRequest_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_OCSPRequest>(h);
         // The request list is mandatory, so one request is built on both passes, and the full
         // pass comes back to r to add its extensions.
         auto* r = rtSeqOfAppendNew<ASN1T_Request>(h.c, &v->tbsRequest.requestList);
         r->reqCert.t = T_ReqCert_certID;
         r->reqCert.u.certID = rtNew<ASN1T_CertID>(h.c);
         r->reqCert.u.certID->hashAlgorithm = h.alg("1.3.14.3.2.26", true);
         r->reqCert.u.certID->issuerNameHash = h.octs("n");
         r->reqCert.u.certID->issuerKeyHash = h.octs("k");
         r->reqCert.u.certID->serialNumber = h.text("0x01");
         if (full) {
             // Zero is the default version, which DER omits, so this assignment adds nothing to
             // the encoding.
             v->tbsRequest.version = 0;
             v->tbsRequest.requestorName = h.dns("me");
             v->tbsRequest.requestExtensions = h.extensions();
             r->singleRequestExtensions = h.extensions();
             v->optionalSignature = rtNew<ASN1T_Signature>(h.c);
             v->optionalSignature->signatureAlgorithm = h.alg("1.2.643.7.1.1.3.2", false);
             // The length comes first and is in bits: 16 for the two bytes "ss". The data points
             // at a string literal, which outlives the context, so no copy is needed.
             ASN1TDynBitStr sig{16, (const unsigned char*)"ss"};
             v->optionalSignature->signature = sig;
             // An initialised list is present with no elements, unlike a null one, which is left
             // out.
             rtSeqOfInit(h.c, &v->optionalSignature->certs);
         }
         return v;
     },
     nullptr},
    {"ReqCert with the system's alternatives", Request_it,
     [](Helpers& h, bool full) -> void* {
         // Here the flag picks between two alternatives of the choice rather than between absent
         // and present, so a single row covers both.
         auto* v = make<ASN1T_Request>(h);
         if (full) {
             v->reqCert.t = T_ReqCert_certIdWithSignature;
             auto* cws = rtNew<ASN1T_CertIdWithSignature>(h.c);
             ASN1T_Name n = h.name("Issuer");
             std::vector<unsigned char> nameDer;
             // The issuer is an open type in this structure, so the name has to be encoded first
             // and handed over as bytes. The call returns the encoded length, hence the check for
             // a positive number.
             EXPECT_GT(asn1rt::encodeToVector(Name_it(), &n, &nameDer), 0);
             EXPECT_EQ(rtSetOpenType(h.c, &cws->issuer, nameDer.data(), nameDer.size()), 0);
             cws->serialNumber = h.text("0x0A");
             // Bit strings take their length in bits: 32 characters times 8 is 256 here, and 24
             // for the three characters of the signature below.
             rtSetBitStr(h.c, &cws->tbsCertificateHash, "0123456789abcdef0123456789abcdef", 256);
             cws->signatureAlgorithm = h.alg("1.2.643.7.1.1.3.2", false);
             rtSetBitStr(h.c, &cws->signatureValue, "sig", 24);
             v->reqCert.u.certIdWithSignature = cws;
         } else {
             v->reqCert.t = T_ReqCert_fullCertificate;
             v->reqCert.u.fullCertificate = rtNew<ASN1T_FullCertificate>(h.c);
             v->reqCert.u.fullCertificate->t = T_FullCertificate_attributeCertificate;
             v->reqCert.u.fullCertificate->u.attributeCertificate = h.openp("3003020101");
         }
         return v;
     },
     nullptr},
    {"BasicOCSPResponse", BasicOCSPResponse_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_BasicOCSPResponse>(h);
         // A reference, so the assignments through d land in the response that is returned.
         ASN1T_ResponseData& d = v->tbsResponseData;
         if (full) {
             d.responderID.t = T_ResponderID_byKey;
             d.responderID.u.byKey = h.octsp("keyhash");
         } else {
             d.responderID.t = T_ResponderID_byName;
             d.responderID.u.byName = rtNew<ASN1T_Name>(h.c);
             *d.responderID.u.byName = h.name("R");
         }
         d.producedAt = h.text("20240101000000Z");
         auto* s = rtSeqOfAppendNew<ASN1T_SingleResponse>(h.c, &d.responses);
         s->certID.t = T_ReqCert_certID;
         s->certID.u.certID = rtNew<ASN1T_CertID>(h.c);
         s->certID.u.certID->hashAlgorithm = h.alg("1.3.14.3.2.26", false);
         s->certID.u.certID->issuerNameHash = h.octs("n");
         s->certID.u.certID->issuerKeyHash = h.octs("k");
         s->certID.u.certID->serialNumber = h.text("0x01");
         s->thisUpdate = h.text("20240101000000Z");
         if (full) {
             s->certStatus.t = T_CertStatus_revoked;
             s->certStatus.u.revoked = rtNew<ASN1T_RevokedInfo>(h.c);
             s->certStatus.u.revoked->revocationTime = h.text("20231231000000Z");
             // The reason is optional and held by pointer, because unspecified has the code 0: a
             // plain number could not tell that reason from no reason at all.
             s->certStatus.u.revoked->revocationReason = rtNew<ASN1ENUM>(h.c);
             *s->certStatus.u.revoked->revocationReason = CRLReason_unspecified;
             s->nextUpdate = h.text("20240102000000Z");
             s->singleExtensions = h.extensions();
             d.responseExtensions = h.extensions();
             rtSeqOfInit(h.c, &v->certs);
         } else {
             // This alternative carries no data, so the tag of the choice is all there is to set.
             s->certStatus.t = T_CertStatus_good;
         }
         v->signatureAlgorithm = h.alg("1.2.643.7.1.1.3.2", false);
         rtSetBitStr(h.c, &v->signature, "s", 8);
         return v;
     },
     nullptr},
    {"CrlID", CrlID_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_CrlID>(h);
         if (full) {
             v->crlUrl = h.text("http://x/");
             v->crlNum = h.text("0x10");
             v->crlTime = h.text("20240101000000Z");
         }
         return v;
     },
     nullptr},
    {"ServiceLocator", ServiceLocator_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_ServiceLocator>(h);
         v->issuer = h.name("I");
         // Done on both passes: the minimal value has a present but empty list, and the full one
         // appends to the same list.
         rtSeqOfInit(h.c, &v->locator);
         if (full) {
             auto* ad = rtSeqOfAppendNew<ASN1T_AccessDescription>(h.c, &v->locator);
             ad->accessMethod = h.oid("1.3.6.1.5.5.7.48.1");
             ad->accessLocation.t = T_GeneralName_uniformResourceIdentifier;
             ad->accessLocation.u.uniformResourceIdentifier = h.text("http://ocsp/");
         }
         return v;
     },
     nullptr},
    {"OtherCertID", OtherCertID_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_OtherCertID>(h);
         if (full) {
             // The two alternatives differ in shape: this one is a SEQUENCE of algorithm and
             // value, while the SHA-1 form in the other branch is a bare OCTET STRING.
             v->otherCertHash.t = T_OtherHash_otherHash;
             v->otherCertHash.u.otherHash = rtNew<ASN1T_OtherHashAlgAndValue>(h.c);
             v->otherCertHash.u.otherHash->hashAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
             v->otherCertHash.u.otherHash->hashValue = h.octs("hash");
             v->issuerSerial = h.issuerSerial();
         } else {
             v->otherCertHash.t = T_OtherHash_sha1Hash;
             v->otherCertHash.u.sha1Hash = h.octsp("01234567890123456789");
         }
         return v;
     },
     nullptr},
    {"OtherSigningCertificate", OtherSigningCertificate_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_OtherSigningCertificate>(h);
         auto* id = rtSeqOfAppendNew<ASN1T_OtherCertID>(h.c, &v->certs);
         id->otherCertHash.t = T_OtherHash_sha1Hash;
         id->otherCertHash.u.sha1Hash = h.octsp("x");
         if (full) {
             auto* p = rtSeqOfAppendNew<ASN1T_PolicyInformation>(h.c, &v->policies);
             p->policyIdentifier = h.oid("1.2.3");
         }
         return v;
     },
     nullptr},
    {"SignaturePolicyIdentifier", ASN1CADES::SignaturePolicyIdentifier_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1CADES::ASN1T_SignaturePolicyIdentifier>(h);
         if (full) {
             v->t = ASN1CADES::T_SignaturePolicyIdentifier_signaturePolicyId;
             auto* id = rtNew<ASN1CADES::ASN1T_SignaturePolicyId>(h.c);
             id->sigPolicyId = h.oid("1.2.643.100.113.1");
             id->sigPolicyHash.hashAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
             id->sigPolicyHash.hashValue = h.octs("h");
             auto* q = rtSeqOfAppendNew<ASN1CADES::ASN1T_SigPolicyQualifierInfo>(
                 h.c, &id->sigPolicyQualifiers);
             q->sigPolicyQualifierId = h.oid("1.2.840.113549.1.9.16.5.1");
             q->sigQualifier = h.open("160161");
             v->u.signaturePolicyId = id;
         } else {
             // The implied policy has no content, so nothing in the union is filled. This row has
             // a choice at its outermost level, with no SEQUENCE around it.
             v->t = ASN1CADES::T_SignaturePolicyIdentifier_signaturePolicyImplied;
         }
         return v;
     },
     nullptr},
    {"CrlOcspRef", ASN1CADES::CrlOcspRef_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1CADES::ASN1T_CrlOcspRef>(h);
         if (full) {
             v->crlids = rtNew<ASN1CADES::ASN1T_CRLListID>(h.c);
             auto* crl = rtSeqOfAppendNew<ASN1CADES::ASN1T_CrlValidatedID>(h.c, &v->crlids->crls);
             crl->crlHash.t = T_OtherHash_sha1Hash;
             crl->crlHash.u.sha1Hash = h.octsp("c");
             crl->crlIdentifier = rtNew<ASN1CADES::ASN1T_CrlIdentifier>(h.c);
             crl->crlIdentifier->crlissuer = h.name("CA");
             // A UTCTime with a two-digit year, unlike the GeneralizedTime texts with four digits
             // elsewhere in the table.
             crl->crlIdentifier->crlIssuedTime = h.text("240101000000Z");
             crl->crlIdentifier->crlNumber = h.text("0x01");
             v->ocspids = rtNew<ASN1CADES::ASN1T_OcspListID>(h.c);
             auto* o = rtSeqOfAppendNew<ASN1CADES::ASN1T_OcspResponsesID>(
                 h.c, &v->ocspids->ocspResponses);
             o->ocspIdentifier.ocspResponderID.t = T_ResponderID_byKey;
             o->ocspIdentifier.ocspResponderID.u.byKey = h.octsp("k");
             // Covers a fraction of a single digit, next to the three-digit one in TSTInfo.
             o->ocspIdentifier.producedAt = h.text("20240101000000.5Z");
             o->ocspRepHash = rtNew<ASN1T_OtherHash>(h.c);
             o->ocspRepHash->t = T_OtherHash_sha1Hash;
             o->ocspRepHash->u.sha1Hash = h.octsp("o");
             v->otherRev = rtNew<ASN1CADES::ASN1T_OtherRevRefs>(h.c);
             v->otherRev->otherRevRefType = h.oid("1.2.3");
             v->otherRev->otherRevRefs = h.open("0500");
         }
         return v;
     },
     nullptr},
    {"RevocationValues", ASN1CADES::RevocationValues_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1CADES::ASN1T_RevocationValues>(h);
         if (full) {
             // Both lists are present and empty, so each gives an explicit tag around an empty
             // SEQUENCE: A0 02 30 00 and A1 02 30 00. With the 10 bytes of the last member the
             // content is 4 + 4 + 10 = 18, hence 30 12.
             rtSeqOfInit(h.c, &v->crlVals);
             rtSeqOfInit(h.c, &v->ocspVals);
             v->otherRevVals = rtNew<ASN1CADES::ASN1T_OtherRevVals>(h.c);
             v->otherRevVals->otherRevValType = h.oid("1.2.3");
             v->otherRevVals->otherRevVals = h.open("0500");
         }
         return v;
     },
     "3012A0023000A1023000A208300606022A030500"},
    {"ATSHashIndexV3", ASN1CADES::ATSHashIndexV3_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1CADES::ASN1T_ATSHashIndexV3>(h);
         if (full) {
             v->hashIndAlgorithm = rtNew<ASN1T_AlgorithmIdentifier>(h.c);
             *v->hashIndAlgorithm = h.alg("1.2.643.7.1.1.2.2", false);
         }
         // The three index lists are mandatory and are initialised on both passes, even where they
         // stay empty; a null list would mean a missing member. Just the algorithm depends on the
         // flag.
         rtSeqOfInit(h.c, &v->certificatesHashIndex);
         rtSeqOfAppend(h.c, &v->certificatesHashIndex, h.octsp("c"));
         rtSeqOfInit(h.c, &v->crlsHashIndex);
         rtSeqOfInit(h.c, &v->unsignedAttrValuesHashIndex);
         return v;
     },
     nullptr},
    {"GostR3410_KeyTransport", GostR3410_KeyTransport_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_GostR3410_KeyTransport>(h);
         v->sessionEncryptedKey.encryptedKey = h.octs("0123456789abcdef0123456789abcdef");
         v->sessionEncryptedKey.macKey = h.octs("1234");
         if (full) {
             v->sessionEncryptedKey.maskKey = h.octsp("mask");
             // The transport parameters are optional as a whole. Once they exist, the parameter
             // set and ukm are filled too, and the ephemeral key nested inside is an optional
             // member in its own right.
             v->transportParameters = rtNew<ASN1T_GostR3410_TransportParameters>(h.c);
             v->transportParameters->encryptionParamSet = h.oid("1.2.643.2.2.31.1");
             v->transportParameters->ukm = h.octs("12345678");
             v->transportParameters->ephemeralPublicKey = rtNew<ASN1T_SubjectPublicKeyInfo>(h.c);
             v->transportParameters->ephemeralPublicKey->algorithm =
                 h.alg("1.2.643.7.1.1.1.1", false);
             rtSetBitStr(h.c, &v->transportParameters->ephemeralPublicKey->subjectPublicKey, "k",
                         8);
         }
         return v;
     },
     nullptr},
    {"GostR3410_2012_PublicKeyParameters", GostR3410_2012_PublicKeyParameters_it,
     [](Helpers& h, bool full) -> void* {
         auto* v = make<ASN1T_GostR3410_2012_PublicKeyParameters>(h);
         v->publicKeyParamSet = h.oid("1.2.643.7.1.2.1.1.1");
         if (full) {
             v->digestParamSet = h.oidp("1.2.643.7.1.1.2.2");
         }
         return v;
     },
     nullptr},
};

// Runs each row twice and takes the value through four steps: encode, decode into a second
// context, encode again, and deep copy into a third context. Each later encoding must equal the
// first. A failed ASSERT ends the whole test, so the rows after it are not run; a failed EXPECT
// lets the loop go on.
TEST(Asn1RoundTrip, EveryFamilyWithOptionalMembersAbsentAndPresent) {
    for (const Row& row : kRows) {
        for (bool full : {false, true}) {
            ASN1CTXT ctxt;
            ASSERT_EQ(rtInitContext(&ctxt), 0);
            Helpers h{&ctxt};
            void* value = row.build(h, full);
            std::vector<unsigned char> der;
            int n = asn1rt::encodeToVector(row.item(), value, &der);
            ASSERT_GT(n, 0) << row.name << (full ? " full" : " minimal");
            if (full && row.expectedFullHex != nullptr) {
                EXPECT_EQ(der, asn1test::hex(row.expectedFullHex)) << row.name;
            }
            ASN1CTXT other;
            ASSERT_EQ(rtInitContext(&other), 0);
            // Raw memory for a structure whose type is known here only through its item. It must
            // be at least as large as the biggest structure in the table, so a larger type needs a
            // larger number both here and for the copy. Data that the structure points to lives in
            // the second context.
            std::vector<unsigned char> decoded(4096);
            ASSERT_EQ(
                asn1rt::decodeItemBytes(&other, row.item(), der.data(), der.size(), decoded.data()),
                0)
                << row.name << (full ? " full" : " minimal");
            std::vector<unsigned char> again;
            ASSERT_GT(asn1rt::encodeToVector(row.item(), decoded.data(), &again), 0) << row.name;
            EXPECT_EQ(again, der) << row.name << (full ? " full" : " minimal");
            // A copy into a third context encodes the same, after the first two are gone.
            ASN1CTXT third;
            ASSERT_EQ(rtInitContext(&third), 0);
            std::vector<unsigned char> copy(4096);
            // Has to come before the two contexts are freed, as it still reads members of the
            // decoded value that live in the second one.
            ASSERT_EQ(asn1rt::copyItem(&third, row.item(), decoded.data(), copy.data()), 0);
            // After this, value and the pointers inside decoded must not be used. Freeing first is
            // what gives the last check its force: a pointer that was copied instead of its target
            // would now refer to released memory.
            rtFreeContext(&ctxt);
            rtFreeContext(&other);
            std::vector<unsigned char> fromCopy;
            ASSERT_GT(asn1rt::encodeToVector(row.item(), copy.data(), &fromCopy), 0);
            EXPECT_EQ(fromCopy, der) << row.name;
        }
    }
}

// Covers a default that is a whole structure: SHA-256 without parameters in ESSCertIDv2. A null
// pointer and the spelled-out default must encode alike, and the spelled-out form on the wire must
// decode to null.
TEST(Asn1RoundTrip, DefaultSha256IsLeftOutAndReadBackAsAbsent) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    Helpers h{&ctxt};
    ASN1T_ESSCertIDv2 id{};
    id.certHash = h.octs("h");
    Bytes implicitDefault = asn1test::encodeWith<ASN1C_ESSCertIDv2>(id);
    id.hashAlgorithm = rtNew<ASN1T_AlgorithmIdentifier>(&ctxt);
    *id.hashAlgorithm = h.alg("2.16.840.1.101.3.4.2.1", false);
    // Remembered so that the check after encoding can tell whether the encoder swapped or cleared
    // the member while leaving the default out.
    ASN1T_AlgorithmIdentifier* given = id.hashAlgorithm;
    EXPECT_EQ(asn1test::encodeWith<ASN1C_ESSCertIDv2>(id), implicitDefault);
    EXPECT_EQ(id.hashAlgorithm, given);  // the caller's structure is not changed
    // Only the hash is left: 04 01 68 is the single byte "h", and its three bytes give 30 03.
    EXPECT_EQ(implicitDefault, asn1test::hex("3003040168"));
    // Explicit SHA-256 on the wire (BER) decodes to the default.
    Bytes explicitDer = asn1test::hex("3010300B0609608648016503040201040168");
    // The input spells the algorithm out: 2 + 9 bytes of identifier make 30 0B, and those 13 bytes
    // plus 3 for the hash make 30 10. The buffer is given a pointer to these bytes, so explicitDer
    // has to stay alive during the decode.
    ASN1BERDecodeBuffer buf(explicitDer.data(), explicitDer.size());
    ASN1T_ESSCertIDv2 back{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_ESSCertIDv2>(buf, back), 0);
    // Both wire forms thus end in the same value, which means that encoding back would give the
    // short form and not the bytes that were read.
    EXPECT_EQ(back.hashAlgorithm, nullptr);
    // SHA-256 with NULL parameters is not the default value and stays.
    *id.hashAlgorithm = h.alg("2.16.840.1.101.3.4.2.1", true);
    // The comparison with the default has to include the parameters. Looking at the identifier
    // alone would drop the explicit NULL and change what the caller asked to encode.
    EXPECT_NE(asn1test::encodeWith<ASN1C_ESSCertIDv2>(id), implicitDefault);
}

}  // namespace
