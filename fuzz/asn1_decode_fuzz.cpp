// Decodes arbitrary bytes as every top-level type of the type library. What decodes must encode,
// decode again and encode to the same bytes; a deep copy must encode the same as well; the
// table-constraint steps must give a verdict without faults.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asn1data/asn1data.h"

namespace {

using namespace asn1data;

// A label paired with the item descriptor it stands for; the label is used only in failure
// messages.
struct Target {
    const char* name;
    // Called anew wherever the descriptor is needed. runTables picks its branch by comparing the
    // returned addresses, so an accessor has to return the same address at each call or its table
    // steps would be silently skipped.
    const ASN1_ITEM* (*item)(void);
};

// Each input is tried as every entry in turn. A new entry gets the round-trip and copy checks by
// being listed; it needs a branch in runTables only if its table constraints are to be reached as
// well.
const Target kTargets[] = {
    {"Certificate", Certificate_it},
    {"CertificateList", CertificateList_it},
    {"Name", Name_it},
    {"Extensions", Extensions_it},
    {"GeneralNames", GeneralNames_it},
    {"CRLDistPointsSyntax", CRLDistPointsSyntax_it},
    {"AuthorityInfoAccessSyntax", AuthorityInfoAccessSyntax_it},
    {"CertificatePolicies", CertificatePolicies_it},
    {"AuthorityKeyIdentifier", AuthorityKeyIdentifier_it},
    {"IssuingDistributionPoint", IssuingDistributionPoint_it},
    {"DirectoryString", DirectoryString_it},
    {"ContentInfo", ContentInfo_it},
    {"SignedData", SignedData_it},
    {"SignerInfo", SignerInfo_it},
    {"SignedAttributes", SignedAttributes_it},
    {"EnvelopedData", EnvelopedData_it},
    {"SigningCertificate", SigningCertificate_it},
    {"SigningCertificateV2", SigningCertificateV2_it},
    {"TimeStampReq", TimeStampReq_it},
    {"TimeStampResp", TimeStampResp_it},
    {"TSTInfo", TSTInfo_it},
    {"TimeStampAuthenticodeRequest", TimeStampAuthenticodeRequest_it},
    {"PKIStatusInfo", PKIStatusInfo_it},
    {"GenMsgContent", GenMsgContent_it},
    {"RevAnnContent", RevAnnContent_it},
    {"OCSPRequest", OCSPRequest_it},
    {"OCSPResponse", OCSPResponse_it},
    {"BasicOCSPResponse", BasicOCSPResponse_it},
    {"CrlID", CrlID_it},
    {"ServiceLocator", ServiceLocator_it},
    {"OtherSigningCertificate", OtherSigningCertificate_it},
    {"SignaturePolicyIdentifier", ASN1CADES::SignaturePolicyIdentifier_it},
    {"CompleteCertificateRefs", ASN1CADES::CompleteCertificateRefs_it},
    {"CompleteRevocationRefs", ASN1CADES::CompleteRevocationRefs_it},
    {"CertificateValues", CertificateValues_it},
    {"RevocationValues", ASN1CADES::RevocationValues_it},
    {"OcspIdentifier", ASN1CADES::OcspIdentifier_it},
    {"ATSHashIndexV3", ASN1CADES::ATSHashIndexV3_it},
    {"GostR3410_KeyTransport", GostR3410_KeyTransport_it},
    {"GostR3410_2012_KeyTransport", GostR3410_2012_KeyTransport_it},
    {"GostR3410_2012_PublicKeyParameters", GostR3410_2012_PublicKeyParameters_it},
    {"CertificateSerialNumber", CertificateSerialNumber_it},
    {"Time", Time_it},
    {"KeyUsage", KeyUsage_it},
    {"CRLReason", CRLReason_it},
};

// Aborting is what makes the fuzzing engine record the input as a crash. The type comes first in
// the text, as in "TSTInfo: copy failed".
[[noreturn]] void failure(const char* what, const char* type) {
    std::fprintf(stderr, "%s: %s\n", type, what);
    std::abort();
}

// Table verdicts over the constrained values inside a decoded value (results are not judged,
// only reached).
void runTables(ASN1CTXT* ctxt, const Target& t, void* value) {
    // The casts below are unchecked, so value must hold a decoded value of exactly this target's
    // type. A type without a branch passes through untouched.
    const ASN1_ITEM* it = t.item();
    if (it == ContentInfo_it()) {
        asn1DTC_ContentInfo(ctxt, static_cast<ASN1T_ContentInfo*>(value));
    } else if (it == Extensions_it()) {
        // For a bare SEQUENCE OF the buffer holds the list itself, not a pointer to it.
        ASN1TSeqOfList list = *static_cast<ASN1TSeqOfList*>(value);
        for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
            asn1DTC_Extension(ctxt, rtSeqOfAt<ASN1T_Extension>(list, i));
        }
    } else if (it == SignedAttributes_it()) {
        ASN1TSeqOfList list = *static_cast<ASN1TSeqOfList*>(value);
        for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
            asn1DTC_Attribute(ctxt, rtSeqOfAt<ASN1T_Attribute>(list, i));
        }
    } else if (it == Name_it()) {
        auto* name = static_cast<ASN1T_Name*>(value);
        for (size_t i = 0; i < rtSeqOfCount(name->u.rdnSequence); ++i) {
            // A name nests two levels: each element of the outer list is itself a list of
            // attributes, hence the cast to a list and the inner loop.
            auto rdn = static_cast<ASN1TSeqOfList>(rtSeqOfGet(name->u.rdnSequence, i));
            for (size_t k = 0; k < rtSeqOfCount(rdn); ++k) {
                asn1DTC_AttributeTypeAndValue(ctxt, rtSeqOfAt<ASN1T_AttributeTypeAndValue>(rdn, k));
            }
        }
    } else if (it == GenMsgContent_it()) {
        ASN1TSeqOfList list = *static_cast<ASN1TSeqOfList*>(value);
        for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
            asn1DTC_InfoTypeAndValue(ctxt, rtSeqOfAt<ASN1T_InfoTypeAndValue>(list, i));
        }
    } else if (it == Certificate_it()) {
        auto* cert = static_cast<ASN1T_Certificate*>(value);
        // Only the two algorithm identifiers are judged here; the names and extensions inside the
        // certificate are not walked in this branch.
        asn1DTC_AlgorithmIdentifier(ctxt, &cert->signatureAlgorithm);
        asn1DTC_AlgorithmIdentifier(ctxt, &cert->tbsCertificate.subjectPublicKeyInfo.algorithm);
    }
}

}  // namespace

// The values are decoded into fixed buffers: a structure that outgrows them is a fault here.
constexpr size_t kValueBytes = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const Target& t : kTargets) {
        const ASN1_ITEM* it = t.item();
        // Checked before decoding because decodeItemBytes gets only a pointer to the buffer, not
        // its capacity.
        if ((it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) &&
            (size_t)it->size > kValueBytes) {
            failure("structure larger than the fuzzer's buffers", t.name);
        }
        ASN1CTXT ctxt;
        // Ends the whole input, not just this type, and is not reported as a finding.
        if (rtInitContext(&ctxt) != 0) {
            return 0;
        }
        alignas(16) unsigned char value[kValueBytes] = {0};
        const int st = asn1rt::decodeItemBytes(&ctxt, t.item(), data, size, value);
        // Rejection is the normal outcome for arbitrary bytes, so the next type is tried.
        if (st < 0) {
            continue;
        }
        std::vector<unsigned char> first;
        if (asn1rt::encodeToVector(t.item(), value, &first) <= 0) {
            failure("decoded value does not encode", t.name);
        }
        alignas(16) unsigned char again[kValueBytes] = {0};
        // Decodes the library's own output, not the input again, so a rejection here is a finding.
        if (asn1rt::decodeItemBytes(&ctxt, t.item(), first.data(), first.size(), again) < 0) {
            failure("own encoding does not decode", t.name);
        }
        std::vector<unsigned char> second;
        // Compared with the first encoding rather than with the input, so an input that decodes
        // without being in the encoder's own form is no failure.
        if (asn1rt::encodeToVector(t.item(), again, &second) <= 0 || second != first) {
            failure("decode(encode(x)) differs from x", t.name);
        }
        ASN1CTXT other;
        alignas(16) unsigned char copy[kValueBytes] = {0};
        // The copy gets its own context, which lets the source's be freed before the copy is
        // encoded.
        if (rtInitContext(&other) != 0 || asn1rt::copyItem(&other, t.item(), value, copy) != 0) {
            failure("copy failed", t.name);
        }
        // After this, value and again must not be read, as both were decoded with this context;
        // first owns its bytes and stays usable.
        rtFreeContext(&ctxt);  // the copy must not depend on the source
        std::vector<unsigned char> fromCopy;
        if (asn1rt::encodeToVector(t.item(), copy, &fromCopy) <= 0 || fromCopy != first) {
            failure("copy encodes differently", t.name);
        }
        // Runs last, so nothing the table steps do to the copy can affect the comparison above.
        runTables(&other, t, copy);
    }
    // Findings are signalled by the abort in failure, not by this result.
    return 0;
}
