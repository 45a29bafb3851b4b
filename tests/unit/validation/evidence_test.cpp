// Evidence collection of the initial validation over the test PKI (CRLs at the local peers), the
// references and values it gives (checked with openssl asn1parse and openssl dgst), the sink
// plumbing and the CAdES reference classes.
// evidence.h first: it reaches OpenSSL's headers, which must come before the CryptoAPI names.
#include "validation/evidence/evidence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "chain_util.h"
#include "provider/rnetmsg.h"
#include "support/work.h"
#include "test_home.h"
#include "validation/checks/crl_check.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
#include "validation/evidence/initial.h"

using namespace chain_test;
using Trovane::CBlob;
using namespace Trovane::PKI::CAdES;

namespace {

// The validation time of the runs below. At it signer-rsa, tsa-rsa and signer-gost2012-256 pass,
// while revoked-gost and expired-gost are refused, so moving it changes the outcome of those
// tests.
const FILETIME kIn2026 = day(2026, 1, 1);
// SHA-256. The collections hash their references with it, and sha256_hex has openssl compute the
// same digest, so the two must change together.
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// Goes by pointer and length, so zero octets inside the DER do not cut the data short.
CBlob blob(const Bytes& b) {
    return CBlob(b.data(), b.size());
}

// Writes into the test home and returns the path. The stream is closed when the function returns,
// so the octets are on disk before the caller passes the path to openssl. A name used twice is
// overwritten.
std::string write_temp(const std::string& name, const CBlob& data) {
    std::string path = trv_test::home() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.pbData()),
              static_cast<std::streamsize>(data.cbData()));
    return path;
}

// Output of an openssl command (the test PKI's configuration); empty on failure.
std::string openssl(const std::string& args) {
    // The command goes through the shell, which is why callers put file names in single quotes.
    // Error text is discarded so that it cannot mix with the parsed output.
    std::string cmd =
        "OPENSSL_CONF='" + trv_test::pki_file("openssl.cnf") + "' openssl " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    // Appends by count and not as a C string, so a zero octet in the output would not end it
    // early.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // A non-zero exit status drops even partial output. The ASSERT_FALSE(parse.empty()) checks in
    // the tests therefore also prove that openssl read the structure to its end without an error.
    return pclose(p) == 0 ? out : "";
}

// Gives the digest of a file in the spelling asn1parse uses for OCTET STRING dumps, so that the
// two can be compared as strings. Returns an empty string when openssl fails.
std::string sha256_hex(const std::string& file) {
    std::string out = openssl("dgst -sha256 -hex '" + file + "'");
    // dgst prints the file name first, as in "(path)= ab12". Searching from the end finds the
    // separator before the digest even if the path itself contains "= ".
    size_t eq = out.rfind("= ");
    if (eq == std::string::npos) {
        return "";
    }
    std::string hex = out.substr(eq + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    // dgst prints lower case and asn1parse dumps in upper case: "ab12" becomes "AB12".
    for (char& c : hex) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

// The hexadecimal dumps of the OCTET STRINGs that asn1parse shows, in order.
std::vector<std::string> octet_strings(const std::string& parse) {
    std::vector<std::string> out;
    std::istringstream in(parse);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("OCTET STRING      [HEX DUMP]:");
        if (at != std::string::npos) {
            // The search for the colon starts at the match and not at the start of the line,
            // because asn1parse puts colons earlier too, after the offset for one. From "30:d=3
            // ... OCTET STRING      [HEX DUMP]:AB12" this takes "AB12".
            out.push_back(line.substr(line.find(':', at) + 1));
        }
    }
    return out;
}

// The initial validation's process by CRL for end and CA certificates, collecting into evidence.
struct InitialRun {
    // The stores and the evidence live as long as the run, while validate builds a new process on
    // each call. Several validations of one run therefore add to the same collection.
    ATL2::CCertStore intermediates;
    ATL2::CCertStore roots;
    ATL2::CCertStore crlStore;
    // Declared after crlStore, which it is constructed with, so it is destroyed before that store.
    std::unique_ptr<CInitialEvidence> evidence;

    // Uses EXPECT and not ASSERT because the fatal GoogleTest macros return from the function,
    // which a constructor does not allow.
    InitialRun(const char* root, const char* inter) {
        EXPECT_EQ(intermediates.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(crlStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        add(intermediates, capi_test::cert(inter).get());
        add(roots, capi_test::cert(root).get());
        // No OCSP response list: CRL checks never touch it.
        evidence.reset(new CInitialEvidence(kSha256, crlStore, nullptr));
    }

    // Validates the named certificate at t and returns the process's result. status may be left
    // null when the caller needs only the HRESULT.
    HRESULT validate(const char* name, FILETIME t, unsigned int* status = nullptr) {
        CInitialValidation source(nullptr, intermediates, nullptr, &crlStore, nullptr, &roots, 0);
        CChainValidationProcess process(source, true, false);
        process.chainObservers().push_back(new CSingleChain);
        process.chainObservers().push_back(new CChainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
        CCrlCheck crl(source, *evidence);
        CNoCheck noOcsp;
        CChainRevocationCheckBuilder builder(crl, noOcsp);
        // CRL checking is asked for both the end certificate and the CA certificates, with
        // CNoCheck in the OCSP place. release() gives the pointer up to the process's list, so
        // nothing in this function deletes it.
        process.revocationObservers().push_back(
            builder.buildObserver(SignaturePolicy::crlCheck, SignaturePolicy::crlCheck).release());
        // The evidence enters the process twice: the CRL check above writes to the original sink,
        // and this clone watches the chain elements. A clone shares its collection with the
        // original, so certificates and CRLs end up together in run.evidence->data().
        process.chainObservers().push_back(evidence->clone());
        // release() passes the context to the wrapper, which from here on holds it for the
        // validation.
        ATL2::CCertContext cert(capi_test::cert(name).release());
        return process.validateChain(cert, t, t, status, 0);
    }
};

TEST(InitialEvidence, CollectsTheChainAndItsCrls) {
    InitialRun run("root-rsa", "inter-rsa");
    // Starts at a value that is not expected, so that the 0 checked below proves validateChain
    // wrote it.
    unsigned int status = 99;
    ASSERT_EQ(run.validate("signer-rsa", kIn2026, &status), S_OK);
    EXPECT_EQ(status, 0u);
    const CValidationData& data = run.evidence->data();
    // The lists are compared whole, so this fixes the order too: end certificate first, then its
    // issuer, then the root.
    EXPECT_EQ(data.certificates(), (Trovane::CBlobList{blob(capi_test::pki("signer-rsa.der")),
                                                       blob(capi_test::pki("inter-rsa.der")),
                                                       blob(capi_test::pki("root-rsa.der"))}));
    // Fatal on purpose: the loop below advances the iterator twice without testing for the end.
    ASSERT_EQ(data.crls().size(), 2u);
    auto crlIt = data.crls().begin();
    for (const char* ca : {"inter-rsa.crl", "root-rsa.crl"}) {
        const Trovane::CBlob& crl = *crlIt++;
        // Compares what crl_content extracts from both sides and not the raw octets of the file.
        EXPECT_EQ(capi_test::crl_content(Bytes(crl.pbData(), crl.pbData() + crl.cbData())),
                  capi_test::crl_content(capi_test::pki(ca)));
    }
    EXPECT_TRUE(data.ocspResponses().empty());

    // The CRLs found went to the CRL store too.
    int inStore = 0;
    // CertEnumCRLsInStore frees the context passed in and returns the next one. Running until null
    // therefore leaks nothing, but leaving this loop early would require freeing c by hand.
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(run.crlStore, c)) != nullptr;) {
        ++inStore;
    }
    EXPECT_EQ(inStore, 2);

    // A second validation through the same collection adds nothing new for the shared CA.
    ASSERT_EQ(run.validate("tsa-rsa", kIn2026), S_OK);
    // Four are the signer, inter-rsa and root-rsa of the first run plus tsa-rsa. The CA
    // certificates and their CRLs, met again, are recognised and not repeated.
    EXPECT_EQ(data.certificates().size(), 4u);
    EXPECT_EQ(data.crls().size(), 2u);
    CCompleteRevocationRefs rev = data.revRefs();
    // One entry for each certificate, in the order first met: signer, inter-rsa, root, tsa-rsa.
    // The checks below rely on these positions.
    ASSERT_EQ(rev.size(), 4u);
    auto it = rev.begin();
    EXPECT_NE(it->get_crlids(), nullptr);  // signer: inter-rsa's CRL
    ++it;
    EXPECT_NE(it->get_crlids(), nullptr);  // inter-rsa: root-rsa's CRL
    ++it;
    // A certificate without a revocation check still gets an entry, with both lists null. Leaving
    // it out would shift the later entries against the certificate references.
    EXPECT_EQ(it->get_crlids(), nullptr);  // the root: no check
    EXPECT_EQ(it->get_ocspids(), nullptr);
    ++it;
    EXPECT_NE(it->get_crlids(), nullptr);  // tsa-rsa
}

TEST(InitialEvidence, RevokedAndExpiredLeaveNoRevocationEvidence) {
    InitialRun run("root-gost", "inter-gost");
    // Starts at 0, the value a good chain gives, so both refusals must overwrite it.
    unsigned int status = 0;
    EXPECT_EQ(run.validate("revoked-gost", kIn2026, &status), CERT_E_REVOKED);
    EXPECT_EQ(status, 6u);
    EXPECT_EQ(run.validate("expired-gost", kIn2026, &status), CERT_E_EXPIRED);
    EXPECT_EQ(status, 5u);
    // The chain elements were met, but no CRL proved the revoked certificate good.
    for (const CCrlOcspRef& r : run.evidence->data().revRefs()) {
        if (r.get_crlids() != nullptr) {
            // Entries without CRL references are acceptable here. Where there are some, one
            // certificate is proved by exactly one CRL.
            ASSERT_EQ(r.get_crlids()->size(), 1u);
        }
    }
    // An upper bound and not an exact count, so the test does not depend on whether inter-gost was
    // checked before the chain was refused.
    EXPECT_LE(run.evidence->data().crls().size(), 1u);  // at most root-gost's, for inter-gost
}

TEST(InitialEvidence, ReferencesDecodeAsRfc5126WithOpensslHashes) {
    InitialRun run("root-gost", "inter-gost");
    // A successful run over a chain of three: the hashes and the entry counts below all follow
    // from these three certificates.
    ASSERT_EQ(run.validate("signer-gost2012-256", kIn2026), S_OK);
    const CValidationData& data = run.evidence->data();

    // complete-certificate-refs: SEQUENCE OF OtherCertID, each hash that of the certificate.
    std::string certRefs = write_temp("certrefs.der", data.certRefs().encode());
    // openssl serves as an independent reader here: an error made alike by the library's encoder
    // and decoder would pass a round trip but not this.
    std::string parse = openssl("asn1parse -inform DER -i -in '" + certRefs + "'");
    ASSERT_FALSE(parse.empty());
    EXPECT_NE(parse.find(":sha256"), std::string::npos);
    std::vector<std::string> hashes = octet_strings(parse);
    std::vector<std::string> expected = {sha256_hex(trv_test::pki_file("signer-gost2012-256.der")),
                                         sha256_hex(trv_test::pki_file("inter-gost.der")),
                                         sha256_hex(trv_test::pki_file("root-gost.der"))};
    // Equality with the whole list proves more than the hashes: the reference order is signer,
    // intermediate, root, and the structure holds no other dumped OCTET STRING.
    EXPECT_EQ(hashes, expected);

    // complete-revocation-refs: the CRL hashes are those of the CRLs, with issuer and time.
    std::string revRefs = write_temp("revrefs.der", data.revRefs().encode());
    parse = openssl("asn1parse -inform DER -i -in '" + revRefs + "'");
    ASSERT_FALSE(parse.empty());
    std::vector<std::string> crlHashes;
    for (const Trovane::CBlob& crl : data.crls()) {
        // crl.der is overwritten on each pass, which works because the digest is taken before the
        // next CRL is written.
        crlHashes.push_back(sha256_hex(write_temp("crl.der", crl)));
        // The CRL's thisUpdate as a UTCTime.
        PCCRL_CONTEXT c =
            CertCreateCRLContext(X509_ASN_ENCODING, crl.pbData(), (DWORD)crl.cbData());
        ASSERT_NE(c, nullptr);
        // The string starts with a four-digit year. substr(2, 12) drops the century and keeps
        // twelve digits: 20261217195119 gives 261217195119, and the Z added below makes it the
        // UTCTime that openssl prints.
        const std::string issued = Trovane::CDateTime(c->pCrlInfo->ThisUpdate).getGeneralizedTime();
        // The time was already turned into a string, so the context can be freed before the check,
        // and a failing check leaks nothing.
        CertFreeCRLContext(c);
        EXPECT_NE(parse.find("UTCTIME           :" + issued.substr(2, 12) + "Z"), std::string::npos)
            << parse;
    }
    // The references must list the CRL hashes in the same order as data.crls() lists the CRLs.
    EXPECT_EQ(octet_strings(parse), crlHashes);
    ASSERT_EQ(data.crls().size(), 2u);
    EXPECT_NE(parse.find("cont [ 0 ]"), std::string::npos);  // crlids

    // revocation-values: crlVals [0] with the CRLs byte for byte.
    CRevocationValues values;
    // A local copy: its address goes to put_crlVals, and the decoded list is compared with it
    // further down.
    Trovane::CBlobList crls = data.crls();
    values.put_crlVals(&crls);
    CBlob encoded = values.encode();
    std::string revVals = write_temp("revvals.der", encoded);
    parse = openssl("asn1parse -inform DER -i -in '" + revVals + "'");
    ASSERT_FALSE(parse.empty());
    CRevocationValues back;
    // Decodes into a fresh object, so that nothing left from the encoding side can make the
    // comparison succeed.
    back.decode(encoded);
    ASSERT_NE(back.get_crlVals(), nullptr);
    EXPECT_EQ(*back.get_crlVals(), crls);
    // The absent OCSP part reads back as null and not as an empty list, so callers have to test
    // the pointer.
    EXPECT_EQ(back.get_ocspVals(), nullptr);

    // Decoded references equal what was encoded.
    CCompleteRevocationRefs decodedRefs;
    // Three entries come back, one for each chain element, including the root's, which has no
    // revocation references.
    decodedRefs.decode(data.revRefs().encode());
    ASSERT_EQ(decodedRefs.size(), 3u);
    EXPECT_TRUE(*decodedRefs.begin() == *data.revRefs().begin());
    CCompleteCertificateRefs decodedCerts;
    decodedCerts.decode(data.certRefs().encode());
    EXPECT_EQ(decodedCerts.size(), 3u);
    EXPECT_TRUE(*decodedCerts.begin() == *data.certRefs().begin());
}

TEST(ValidationData, IdentityRules) {
    Cert signer = capi_test::cert("signer-rsa");
    Cert inter = capi_test::cert("inter-rsa");
    capi_test::Crl interCrl = capi_test::crl("inter-rsa");
    capi_test::Crl rootCrl = capi_test::crl("root-rsa");
    CValidationData data(kSha256);
    data.addCertificate(signer.get());
    // Adding the same certificate again is not an error and has no effect.
    data.addCertificate(signer.get());
    EXPECT_EQ(data.certificates().size(), 1u);
    // One CRL proving two certificates is kept once and referenced twice.
    data.addRevocationEvidence(interCrl.get(), signer.get());
    // The CRL is recognised as already held, yet inter still gets an entry of its own that refers
    // to it.
    data.addRevocationEvidence(interCrl.get(), inter.get());
    EXPECT_EQ(data.crls().size(), 1u);
    // Evidence for a certificate never met as an element: an entry, no certificate value.
    EXPECT_EQ(data.certRefs().size(), 2u);
    // Two references against one value: inter is known only through the evidence added for it, so
    // its own certificate is not among the values.
    EXPECT_EQ(data.certificates().size(), 1u);
    // Later evidence replaces the reference of the entry.
    data.addRevocationEvidence(rootCrl.get(), signer.get());
    // Copied here so that the state before the merge can be compared with the state after it.
    const CCrlOcspRef first = *data.revRefs().begin();
    ASSERT_NE(first.get_crlids(), nullptr);
    // Still one reference: root-rsa's CRL took the place of inter-rsa's in the signer's entry and
    // was not added beside it.
    ASSERT_EQ(first.get_crlids()->size(), 1u);
    // The expected identifier is built directly from the CRL with the same hash algorithm, apart
    // from the collection.
    CCrlValidatedID expected = MakeCRLValidatedIDFromCRLContext(rootCrl.get(), kSha256);
    EXPECT_TRUE(*first.get_crlids()->begin() == expected);
    ASSERT_NE(expected.get_crlIdentifier(), nullptr);
    EXPECT_EQ(expected.get_crlIdentifier()->get_intCrlNumber(), 2);

    // Merging keeps the references met first; another hash algorithm is refused.
    CValidationData other(kSha256);
    // Conflicts with data on purpose: there the signer's entry now refers to root-rsa's CRL, here
    // to inter-rsa's.
    other.addRevocationEvidence(interCrl.get(), signer.get());
    other.addCertificate(inter.get());
    data.append(other);
    EXPECT_TRUE(*data.revRefs().begin() == first);
    // The merge supplies what was lacking: inter had an entry in data but no value, and gets it
    // from other. With the signer that makes two.
    EXPECT_EQ(data.certificates().size(), 2u);
    // The OID of SHA-1. Even an empty collection is refused, so the algorithms are compared before
    // there is anything to merge.
    CValidationData sha1("1.3.14.3.2.26");
    try {
        data.append(sha1);
        ADD_FAILURE() << "merged collections of two hash algorithms";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_UNEXPECTED);
    }

    // Bad arguments.
    for (auto bad : std::vector<std::function<void()>>{
             [&] { data.addCertificate(static_cast<const CERT_CONTEXT*>(nullptr)); },
             [&] { data.addCertificate(CBlob()); },
             [&] { data.addRevocationEvidence(nullptr, signer.get()); },
             [&] { data.addRevocationEvidence(interCrl.get(), nullptr); },
             [&] { Trovane::ASN1::CalculateHash(CBlob(), ""); },
             [&] { Trovane::ASN1::CalculateHash(CBlob(), "1.2.3.4"); },
             [&] { Trovane::ASN1::CalculateHash(CBlob(), "1.2.840.113549.1.1.1"); },
             [&] { ExctractEncodedBasicOCSPResponse(blob(capi_test::pki("inter-rsa.crl"))); },
         }) {
        // Each call has to throw. The null certificate is cast because addCertificate also takes a
        // CBlob, and a bare nullptr would not say which overload is meant. Among the hash OIDs are
        // an empty one, an unknown one, and one that is known but names the RSA key algorithm and
        // not a digest.
        try {
            bad();
            ADD_FAILURE() << "bad argument accepted";
        } catch (const ATL::CAtlException& e) {
            // Several codes are accepted because the calls fail at different depths, from argument
            // checks to message decoding. The loop does not tie a code to a particular call.
            EXPECT_TRUE(e.m_hr == E_INVALIDARG || e.m_hr == CRYPT_E_BAD_MSG ||
                        e.m_hr == static_cast<HRESULT>(0x80093101))
                << std::hex << e.m_hr;
        }
    }
}

// Hashes other than the SHA family go through the provider's kept verify context: the values are
// those a context acquired for the purpose gives, and once the first made it, none is acquired.
TEST(EvidenceHashes, GostValuesAcquireNoProvider) {
    // 8 is the length of the text without its terminating zero.
    const CBlob data(reinterpret_cast<const BYTE*>("evidence"), 8);
    // GOST R 34.11-2012 with 256 and with 512 bits, and the older GOST R 34.11-94.
    for (const char* oid : {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3", "1.2.643.2.2.9"}) {
        SCOPED_TRACE(oid);
        const ALG_ID alg = CertOIDToAlgId(oid);
        // The reference value is computed in a context of the test's own, so that it does not
        // depend on the one CalculateHash keeps.
        HCRYPTPROV own = TRVCAPI_I_CryptGetDefaultCryptProv(alg, 0);
        ASSERT_NE(own, 0u);
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(own, alg, 0, 0, &h));
        ASSERT_TRUE(CryptHashData(h, data.pbData(), static_cast<DWORD>(data.cbData()), 0));
        // 64 octets hold the longest of these digests, the 512-bit one.
        BYTE value[64];
        // Goes in as the capacity of the buffer and comes out as the length of the digest, 32 or
        // 64, which the CBlob comparisons below use.
        DWORD size = sizeof value;
        ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &size, 0));
        // The hash belongs to the context and has to be destroyed before the context is released.
        CryptDestroyHash(h);
        CryptReleaseContext(own, 0);
        // This call comes before the counter is read because the first use may still acquire the
        // kept context. Reading the counter earlier would count that acquisition against the loop.
        EXPECT_EQ(Trovane::ASN1::CalculateHash(data, oid), CBlob(value, size));
        const uint64_t before = trv::work::Read(trv::work::Event::kProviderAcquires);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Trovane::ASN1::CalculateHash(data, oid), CBlob(value, size));
        }
        // Three further hashes left the counter unchanged, so they reused the context.
        EXPECT_EQ(trv::work::Read(trv::work::Event::kProviderAcquires), before);
    }
}

TEST(EvidenceSinks, SharingPoolsAndNull) {
    ATL2::CCertStore crlStore;
    ASSERT_EQ(crlStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    std::list<Trovane::PKI::OCSP::Client::CResponse>* responses = nullptr;
    CInitialEvidence evidence(kSha256, crlStore, responses);
    Cert signer = capi_test::cert("signer-rsa");
    ATL2::CCRLContext crl(capi_test::crl("inter-rsa").release());
    {
        // Appended through a clone that goes first: the collection keeps it.
        std::unique_ptr<IEvidenceSink> view(evidence.clone());
        // Appends through the clone, which is destroyed at the end of the block. The count checked
        // afterwards on the original shows that the collection does not belong to the clone.
        EXPECT_EQ(view->appendCrl(crl, signer.get()), S_OK);
    }
    EXPECT_EQ(evidence.data().crls().size(), 1u);

    // A sink made for a nested validation starts empty; its pool merges into the outer one.
    std::unique_ptr<IEvidenceSink> nested(evidence.create());
    ATL2::CCRLContext rootCrl(capi_test::crl("root-rsa").release());
    Cert inter = capi_test::cert("inter-rsa");
    EXPECT_EQ(nested->appendCrl(rootCrl, inter.get()), S_OK);
    // Still 1: unlike a clone, a sink from create() does not write into the collection of the sink
    // that made it.
    EXPECT_EQ(evidence.data().crls().size(), 1u);
    // The nested result reaches the outer collection only by this step. inter-rsa's CRL from
    // before and root-rsa's from the pool make two.
    evidence.appendEvidencePool(nested->extractEvidencePool());
    EXPECT_EQ(evidence.data().crls().size(), 2u);
    // A null pool is accepted and changes nothing. This matters because CEvidenceSinkNull returns
    // null from extractEvidencePool, so a caller can merge a nested sink's pool without asking
    // which kind it is.
    evidence.appendEvidencePool(nullptr);
    EXPECT_EQ(evidence.data().crls().size(), 2u);

    CInitialEvidenceImpl impl(kSha256, crlStore, responses);
    try {
        // Cloning works on CInitialEvidence but is refused by the implementation class. The delete
        // only matters if clone() did return something, so that the failing test would not leak.
        delete impl.clone();
        ADD_FAILURE() << "implementation cloned";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_UNEXPECTED);
    }
    try {
        // The braces are needed: with parentheses this line would declare a function named proxy
        // and construct nothing, so no exception could be seen.
        CEvidenceSinkProxy proxy{std::unique_ptr<IEvidenceSink>()};
        ADD_FAILURE() << "proxy over nothing";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_INVALIDARG);
    }

    CEvidenceSinkNull null;
    // Reports success without keeping anything, as the null pool below shows, so checks can write
    // to it as to any other sink.
    EXPECT_EQ(null.appendCrl(crl, signer.get()), S_OK);
    EXPECT_EQ(null.extractEvidencePool(), nullptr);
    std::unique_ptr<IEvidenceSink> nullCopy(null.create());
    EXPECT_EQ(nullCopy->extractEvidencePool(), nullptr);
}

TEST(CadesReferences, CrlIdentifierTimesAndNumbers) {
    capi_test::Crl crl = capi_test::crl("inter-rsa");
    // The last second that UTCTime can express, because its two-digit years 50 to 99 mean 1950 to
    // 1999. The final 900 is a fraction of a second, which this encoding has no room for.
    CCrlIdentifier id(CBlob(crl->pCrlInfo->Issuer.pbData, crl->pCrlInfo->Issuer.cbData),
                      Trovane::CDateTime(2049, 12, 31, 23, 59, 59, 900));
    CBlob der = id.encode();
    std::string parse = openssl("asn1parse -inform DER -in '" + write_temp("crlid.der", der) + "'");
    EXPECT_NE(parse.find("UTCTIME           :491231235959Z"), std::string::npos) << parse;
    CCrlIdentifier back;
    back.decode(der);
    // The fraction is gone after the round trip, so an identifier that was decoded differs from
    // the one encoded if that one carried a fraction.
    EXPECT_TRUE(back.get_crlIssuedTime() == Trovane::CDateTime(2049, 12, 31, 23, 59, 59));
    // The years just outside the range. Written with two digits, 2050 would read back as 1950 and
    // 1949 as 2049, so encode must refuse them and not write a wrong date.
    for (unsigned year : {2050u, 1949u}) {
        id.put_crlIssuedTime(Trovane::CDateTime(year, 1, 1, 0, 0, 0));
        try {
            id.encode();
            ADD_FAILURE() << year << " encoded as UTCTime";
        } catch (const ATL::CAtlException& e) {
            // A positive number, as is the 13 further down. FAILED(hr) does not count such values
            // as failures, so callers must rely on the exception itself.
            EXPECT_EQ(e.m_hr, 1901);
        }
    }
    // The lowest and the highest number the int accessors handle; -1 is refused below.
    for (int n : {0, 0x7FFFFFFF}) {
        id.put_crlNumber(&n);
        EXPECT_EQ(id.get_intCrlNumber(), n);
    }
    int negative = -1;
    try {
        id.put_crlNumber(&negative);
        ADD_FAILURE();
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, 13);
    }
    // Big-endian 0x80000000, that is 2147483648, one more than an int holds. The leading zero
    // octet keeps the value positive, because the top bit of the first octet is the sign.
    const unsigned char big[] = {0x00, 0x80, 0x00, 0x00, 0x00};
    Trovane::ASN1::CBigInteger large(big, sizeof(big));
    id.put_longCrlNumber(&large);
    try {
        id.get_intCrlNumber();
        ADD_FAILURE();
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, 13);
    }
    // The refusal concerns only the int accessor: the stored number is unharmed and the long
    // accessor still returns it.
    EXPECT_TRUE(*id.get_longCrlNumber() == large);
}

TEST(CadesReferences, EmptyListsAndMatching) {
    CCrlOcspRef ref;
    CCRLListID empty;
    // An empty list is set here, which is a different state in memory from no list at all.
    ref.put_crlids(&empty);
    CCrlOcspRef decoded;
    decoded.decode(ref.encode());
    // The empty list is not written, so it comes back as null. This is why the two objects compare
    // unequal below although the encoding equals that of a default-constructed reference. Compare
    // encodings where that difference should not count.
    EXPECT_EQ(decoded.get_crlids(), nullptr);
    EXPECT_FALSE(decoded == ref);
    EXPECT_EQ(ref.encode(), CCrlOcspRef().encode());

    capi_test::Crl crl = capi_test::crl("inter-rsa");
    CCrlValidatedID withNumber = MakeCRLValidatedIDFromCRLContext(crl.get(), kSha256);
    // A copy that keeps the hash, the issuer and the time, so the missing number is the sole
    // difference under test.
    CCrlValidatedID withoutNumber = withNumber;
    CCrlIdentifier id = *withNumber.get_crlIdentifier();
    id.put_crlNumber(nullptr);
    withoutNumber.put_crlIdentifier(&id);
    // The last flag decides whether an identifier without a CRL number may match one that has it.
    // With it false the missing number is a mismatch.
    EXPECT_FALSE(withNumber.matches(withoutNumber, false, false));
    EXPECT_TRUE(withNumber.matches(withoutNumber, false, true));
    // Holds a hash and no identifier at all. The first flag decides whether that is enough for a
    // match.
    CCrlValidatedID bare(withNumber.get_crlHash());
    EXPECT_FALSE(bare.matches(withNumber, false, false));
    EXPECT_TRUE(bare.matches(withNumber, true, false));
    CCrlValidatedID other =
        MakeCRLValidatedIDFromCRLContext(capi_test::crl("root-rsa").get(), kSha256);
    // Both flags only forgive missing parts. Two different CRLs do not match even with both set.
    EXPECT_FALSE(other.matches(withNumber, true, true));
}

// DER element of tag and content; longForm writes the length in the long form even where the
// short one fits (BER, not DER).
Bytes Der(uint8_t tag, const Bytes& content, bool longForm = false) {
    // Picks the length form by size: 20 octets give 14, or 81 14 with longForm, and 300 octets
    // give 82 01 2C. Two length octets are the most it writes, so content must stay below 65536
    // octets.
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80 && !longForm) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// An empty part adds nothing, which is how the builders below leave out optional fields: they pass
// Bytes{} in their place.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A BasicOCSPResponse (responder by key, one good status, a nonce extension); the flags put in
// what a BER writer may and DER leaves out or writes otherwise.
struct OcspShape {
    // The tests fill this struct by position, as in {false, false, true, false, {}}, so a new
    // field belongs at the end, and reordering these would silently change the cases.
    bool explicitVersion = false;   // [0] INTEGER 0, the DEFAULT
    bool criticalFalse = false;     // critical BOOLEAN FALSE, the DEFAULT
    bool longLength = false;        // the signature's length in the long form
    bool nonMinimalSerial = false;  // the serial number with a leading zero octet
    Bytes responderName;            // the responder by this name, not by key, when not empty
};

// levels SETs, each holding the next, around a NULL.
Bytes NestedSets(size_t levels) {
    // Built from the inside out in reverse, because each level needs the length of what it
    // encloses, and that is simply the current size. One level turns 00 05 into 00 05 02 31, which
    // reversed is 31 02 05 00.
    Bytes reversed{0x00, 0x05};  // the NULL, octets in reverse order
    for (size_t i = 0; i < levels; ++i) {
        size_t n = reversed.size();
        if (n < 0x80) {
            reversed.push_back(static_cast<uint8_t>(n));
        } else {
            size_t octets = 0;
            // The low octet goes first so that it ends up last after the reversal. A size of 128
            // pushes 80 and then 81, read in the end as 81 80. Sixty levels do not get this far:
            // the innermost two octets plus two per level come to 122.
            for (; n != 0; n >>= 8, ++octets) {
                reversed.push_back(static_cast<uint8_t>(n));
            }
            reversed.push_back(static_cast<uint8_t>(0x80 | octets));
        }
        reversed.push_back(0x31);
    }
    return Bytes(reversed.rbegin(), reversed.rend());
}

Bytes BasicOcsp(const OcspShape& f) {
    const Bytes sha1 = Der(0x30, Cat({Der(0x06, {0x2b, 0x0e, 0x03, 0x02, 0x1a}), Der(0x05, {})}));
    // Both forms mean 5. The extra zero is not allowed in an INTEGER, because the next octet does
    // not have its top bit set.
    const Bytes serial = f.nonMinimalSerial ? Bytes{0x00, 0x05} : Bytes{0x05};
    const Bytes certId =
        Der(0x30,
            Cat({sha1, Der(0x04, Bytes(20, 0x11)), Der(0x04, Bytes(20, 0x22)), Der(0x02, serial)}));
    // Used twice: as the time of the single response and as the time the whole response was
    // produced.
    const Bytes when =
        Der(0x18, Bytes{'2', '0', '2', '6', '1', '2', '1', '7', '0', '0', '0', '0', '0', '0', 'Z'});
    const Bytes single = Der(0x30, Cat({certId, Bytes{0x80, 0x00}, when}));
    const Bytes nonce =
        Der(0x30,
            Cat({Der(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02}),
                 f.criticalFalse ? Der(0x01, {0x00}) : Bytes{}, Der(0x04, Der(0x04, {1, 2, 3}))}));
    // The order of the parts is fixed by the type: optional version, responder under tag A1 for a
    // name or A2 for a key hash, time, responses, extensions. Both times and extensions stay the
    // same across shapes, so two results differ only by the flags and the name.
    const Bytes tbs = Der(0x30, Cat({f.explicitVersion ? Der(0xa0, Der(0x02, {0x00})) : Bytes{},
                                     f.responderName.empty() ? Der(0xa2, Der(0x04, Bytes(20, 0x33)))
                                                             : Der(0xa1, f.responderName),
                                     when, Der(0x30, single), Der(0xa1, Der(0x30, nonce))}));
    const Bytes rsaSha256 = Der(
        0x30,
        Cat({Der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), Der(0x05, {})}));
    // The leading zero in the BIT STRING counts its unused bits. With longLength its five octets
    // are announced as 81 05 where DER demands 05. The signature value is a dummy, so these
    // responses are for decoding and not for verifying.
    return Der(0x30, Cat({tbs, rsaSha256, Der(0x03, {0x00, 1, 2, 3, 4}, f.longLength)}));
}

// A DER response other than BasicOcsp({}) and one by name.
Bytes der_other() {
    // Only the responder differs from the default shape and no BER flag is set, so the result
    // decodes like BasicOcsp({}) while its octets are different.
    OcspShape byName;
    byName.responderName = Der(
        0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x0a}), Der(0x13, {'R', 'U'})}))));
    return BasicOcsp(byName);
}

// The OCSP responses of revocation values read back: the octets received when they are DER, and
// otherwise (the whole list) as the decoder writes them, DER, as before.
TEST(CadesReferences, RevocationValuesKeepDerOcspResponsesAsReceived) {
    // The expected reading in every row below. The BER variants carry the same content, so
    // rewriting them as DER must give exactly these octets.
    const Bytes der = BasicOcsp({});
    struct Case {
        const char* name;
        std::vector<Bytes> received;
        std::vector<Bytes> read;
    } cases[] = {
        {"DER", {der, der}, {der, der}},
        {"long length", {der, BasicOcsp({false, false, true, false, {}})}, {der, der}},
        {"explicit version 0", {BasicOcsp({true, false, false, false, {}}), der}, {der, der}},
        {"critical FALSE", {BasicOcsp({false, true, false, false, {}})}, {der}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes list;
        for (const Bytes& r : c.received) {
            list.insert(list.end(), r.begin(), r.end());
        }
        // Tag A1 selects the OCSP values within the revocation values. The CRL part is left out,
        // hence the null get_crlVals() below.
        const Bytes encoded = Der(0x30, Der(0xa1, Der(0x30, list)));
        CRevocationValues values;
        values.decode(blob(encoded));
        ASSERT_NE(values.get_ocspVals(), nullptr);
        Trovane::CBlobList expected;
        for (const Bytes& r : c.read) {
            expected.push_back(blob(r));
        }
        // A single BER entry makes the whole list go through the writer, but its DER neighbours
        // come out unchanged, so both entries equal der.
        EXPECT_EQ(*values.get_ocspVals(), expected);
        EXPECT_EQ(values.get_crlVals(), nullptr);
    }
    // A name whose attribute value nests SETs sixty deep: the check of the octets stops at its
    // depth bound and the list is written again, octet for octet the same here.
    {
        const Bytes name =
            Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}), NestedSets(60)}))));
        OcspShape deep;
        deep.responderName = name;
        // The response is valid DER although it exceeds the depth bound, so reaching the bound
        // must lead to the slower path and not to a refusal.
        const Bytes response = BasicOcsp(deep);
        CRevocationValues values;
        values.decode(blob(Der(0x30, Der(0xa1, Der(0x30, response)))));
        ASSERT_NE(values.get_ocspVals(), nullptr);
        EXPECT_EQ(*values.get_ocspVals(), Trovane::CBlobList{blob(response)});
    }
    // A padded serial number is no INTEGER a decoder accepts: refused as before, values untouched.
    CRevocationValues values;
    EXPECT_THROW(values.decode(blob(
                     Der(0x30, Der(0xa1, Der(0x30, BasicOcsp({false, false, false, true, {}})))))),
                 ATL::CAtlException);
    EXPECT_EQ(values.get_ocspVals(), nullptr);
}

// The references as the type library's tree reads them.
HRESULT ReadWhole(const Bytes& encoded, CCompleteRevocationRefs& out) {
    // Calls the generic decoder directly and so bypasses the choice that
    // CCompleteRevocationRefs::decode makes. It is the reference for the tests below. The thrown
    // code is returned to be compared, and out is meaningful only with S_OK.
    const CBlob bytes = blob(encoded);
    try {
        Trovane::ASN1::asn1Decode<ASN1T_CompleteRevocationRefs_traits>(bytes, out);
        return S_OK;
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
}

// Every field of two readings, names and hashes by their octets.
void ExpectSameRefs(const CCompleteRevocationRefs& a, const CCompleteRevocationRefs& b) {
    // Fatal, because the loop tests only the first list for its end while it steps through both.
    // The sizes of the inner lists are asserted for the same reason.
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        EXPECT_TRUE(*i == *j);
        ASSERT_EQ(i->get_crlids() == nullptr, j->get_crlids() == nullptr);
        ASSERT_EQ(i->get_ocspids() == nullptr, j->get_ocspids() == nullptr);
        // Both sides agree on null by now, so there is nothing more to compare in this entry.
        if (i->get_ocspids() == nullptr) {
            continue;
        }
        ASSERT_EQ(i->get_ocspids()->size(), j->get_ocspids()->size());
        for (auto x = i->get_ocspids()->begin(), y = j->get_ocspids()->begin();
             x != i->get_ocspids()->end(); ++x, ++y) {
            const auto& rx = x->get_ocspIdentifier().get_ocspResponderID();
            const auto& ry = y->get_ocspIdentifier().get_ocspResponderID();
            EXPECT_EQ(rx.get_type(), ry.get_type());
            EXPECT_EQ(rx.get_value(), ry.get_value());
            EXPECT_TRUE(x->get_ocspIdentifier().get_producedAt() ==
                        y->get_ocspIdentifier().get_producedAt());
            ASSERT_EQ(x->get_ocspRepHash() == nullptr, y->get_ocspRepHash() == nullptr);
            if (x->get_ocspRepHash() != nullptr) {
                EXPECT_EQ(x->get_ocspRepHash()->encode(), y->get_ocspRepHash()->encode());
                EXPECT_TRUE(*x->get_ocspRepHash() == *y->get_ocspRepHash());
            }
        }
    }
    // Covers what the loop does not look at field by field, such as the contents of the CRL
    // identifiers.
    EXPECT_EQ(a.encode(), b.encode());
}

// Revocation references read in place where they are in the form evidence is written in, and by
// the type library otherwise: either way decode reads what the whole decoding reads, and refuses
// with its code what it refuses.
TEST(CadesReferences, RevocationRefsReadInPlaceAsTheWholeDecodingReads) {
    // Stops at the first zero, so the two-octet BMPString below is written out as octets instead.
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    // One relative name holding a single attribute. The multi-valued case below has to be
    // assembled by hand because this cannot express it.
    auto atv = [&](Bytes oid, uint8_t tag, const char* value) {
        return Der(0x31, Der(0x30, Cat({Der(0x06, oid), Der(tag, text(value))})));
    };
    const Bytes cn = {0x55, 0x04, 0x03}, country = {0x55, 0x04, 0x06}, org = {0x55, 0x04, 0x0a};
    const Bytes name = Der(0x30, Cat({atv(country, 0x13, "RU"), atv(org, 0x13, "Test PKI"),
                                      atv(cn, 0x0c, "OCSP Responder")}));
    const Bytes byName = Der(0xa1, name);
    const Bytes byKey = Der(0xa2, Der(0x04, Bytes(20, 0x5a)));
    const Bytes when = Der(0x18, text("20261217195119Z"));
    const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes gost256 = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    // Empty params leave the algorithm parameters out altogether, which differs from passing an
    // encoded NULL. The rows below test both.
    auto hashOf = [&](const Bytes& oid, const Bytes& params, size_t size) {
        return Der(0x30,
                   Cat({Der(0x30, Cat({Der(0x06, oid), params})), Der(0x04, Bytes(size, 7))}));
    };
    const Bytes hash = hashOf(sha256, {}, 32);
    // An empty h gives an identifier without a hash, since that field is optional.
    auto id = [&](const Bytes& responder, const Bytes& time, const Bytes& h) {
        return Der(0x30, Cat({Der(0x30, Cat({responder, time})), h}));
    };
    // One reference with just the OCSP part, tag A1, wrapped as list type, sequence and
    // identifiers. The CRL part would come before it under A0, as in crlRef below.
    auto ocspRef = [&](std::initializer_list<Bytes> ids) {
        return Der(0x30, Der(0xa1, Der(0x30, Der(0x30, Cat(ids)))));
    };
    auto refs = [&](std::initializer_list<Bytes> each) { return Der(0x30, Cat(each)); };
    const Bytes empty = Der(0x30, {});
    const Bytes crlRef =
        Der(0x30, Der(0xa0, Der(0x30, Der(0x30, Der(0x30, Der(0x04, Bytes(20, 0x11)))))));
    Bytes trailing = refs({ocspRef({id(byName, when, hash)})});
    trailing.push_back(0x00);
    // Loses the last octet while the lengths in front still count it, so the outer element claims
    // more than the input holds.
    Bytes cut = refs({ocspRef({id(byName, when, hash)})});
    cut.pop_back();

    // inPlace states what ReadPlainRevocationRefs must answer, not whether the input is valid. A
    // row with false may still decode through the type library or may be refused by it. The table
    // does not say which, because the loop takes that from ReadWhole.
    const struct {
        const char* name;
        Bytes encoded;
        bool inPlace;
    } rows[] = {
        {"two OCSP references and two empty ones",
         refs({ocspRef({id(byName, when, hash)}), ocspRef({id(byName, when, hash)}), empty, empty}),
         true},
        {"two identifiers in one reference",
         refs({ocspRef({id(byName, when, hash), id(byKey, when, hash)})}), true},
        {"a responder by key, a bare SHA-1 hash",
         refs({ocspRef({id(byKey, when, Der(0x04, Bytes(20, 9)))})}), true},
        {"no hash", refs({ocspRef({id(byName, when, {})})}), true},
        {"a GOST R 34.11-2012 hash", refs({ocspRef({id(byName, when, hashOf(gost256, {}, 32))})}),
         true},
        {"a leap day", refs({ocspRef({id(byName, Der(0x18, text("20240229120000Z")), hash)})}),
         true},
        {"NULL parameters", refs({ocspRef({id(byName, when, hashOf(sha256, Der(0x05, {}), 32))})}),
         false},
        {"a digest not known here",
         refs({ocspRef({id(byName, when, hashOf({0x2a, 0x03, 0x04}, {}, 32))})}), false},
        {"a CRL identifier", refs({crlRef, ocspRef({id(byName, when, hash)})}), false},
        {"a multi-valued RDN",
         refs({ocspRef(
             {id(Der(0xa1,
                     Der(0x30, Der(0x31, Cat({Der(0x30, Cat({Der(0x06, cn), Der(0x0c, text("a"))})),
                                              Der(0x30, Cat({Der(0x06, country),
                                                             Der(0x13, text("RU"))}))})))),
                 when, hash)})}),
         false},
        {"a BMPString name",
         refs({ocspRef({id(
             Der(0xa1, Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, cn), Der(0x1e, {0, 'a'})}))))),
             when, hash)})}),
         false},
        {"a PrintableString with '@'",
         refs({ocspRef({id(Der(0xa1, Der(0x30, atv(cn, 0x13, "a@b"))), when, hash)})}), false},
        {"a long length",
         refs({ocspRef({id(byName, Der(0x18, text("20261217195119Z"), true), hash)})}), false},
        {"fractional seconds",
         refs({ocspRef({id(byName, Der(0x18, text("20261217195119.5Z")), hash)})}), false},
        {"a leap second", refs({ocspRef({id(byName, Der(0x18, text("20261231235960Z")), hash)})}),
         false},
        {"a thirteenth month",
         refs({ocspRef({id(byName, Der(0x18, text("20261317195119Z")), hash)})}), false},
        {"the 29th of February 2025",
         refs({ocspRef({id(byName, Der(0x18, text("20250229120000Z")), hash)})}), false},
        {"an empty hash", refs({ocspRef({id(byName, when, hashOf(sha256, {}, 0))})}), false},
        {"no OCSP identifier", refs({Der(0x30, Der(0xa1, Der(0x30, Der(0x30, {}))))}), false},
        {"no reference", refs({}), false},
        {"an octet after the references", trailing, false},
        {"cut short", cut, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CCompleteRevocationRefs whole;
        const HRESULT wholeHr = ReadWhole(row.encoded, whole);
        CCompleteRevocationRefs inPlace;
        // False means "not in the plain form" and must leave the output empty, so that decode can
        // go on to the whole decoding with a clean object.
        EXPECT_EQ(ReadPlainRevocationRefs(blob(row.encoded), inPlace), row.inPlace);
        if (row.inPlace) {
            // The fast reader must not accept anything the full decoder refuses, or decode would
            // become more lenient for some inputs.
            ASSERT_EQ(wholeHr, S_OK);
            ExpectSameRefs(inPlace, whole);
        } else {
            EXPECT_TRUE(inPlace.empty());
        }
        CCompleteRevocationRefs read;
        HRESULT hr = S_OK;
        try {
            // The public entry point, whichever path it takes inside: the result code and the
            // content must both be those of the whole decoding.
            read.decode(blob(row.encoded));
        } catch (const ATL::CAtlException& e) {
            hr = e.m_hr;
        }
        EXPECT_EQ(hr, wholeHr);
        if (hr == S_OK) {
            ExpectSameRefs(read, whole);
        }
    }
}

// Revocation values read beside values of the same verification read already: an OCSP value with
// the octets of one read there takes that reading, the others are read on their own, and the
// whole is what reading it alone gives; a form the sharing does not read, or a value that does
// not decode, is read (or refused, values untouched) as reading it alone does.
TEST(CadesReferences, RevocationValuesTakeTheReadingOfTheSameOcspValueReadAlready) {
    // The two known values: a names its responder by key and b by name, so their octets differ and
    // a match with one cannot be mistaken for the other.
    const Bytes a = BasicOcsp({});
    OcspShape named;
    named.responderName = Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}),
                                                             Der(0x0c, {'O', 'C', 'S', 'P'})}))));
    const Bytes b = BasicOcsp(named);
    OcspShape other = named;
    other.criticalFalse = true;  // BER: never shared, written again
    const Bytes ber = BasicOcsp(other);
    const Bytes padded = BasicOcsp({false, false, false, true, {}});
    auto values = [](std::initializer_list<Bytes> each) {
        return Der(0x30, Der(0xa1, Der(0x30, Cat(each))));
    };
    // Supplies the readings for the rows below. It is decoded once, and the pointers it returns
    // identify its readings in the comparisons.
    CRevocationValues known;
    known.decode(blob(values({a, b})));
    ASSERT_NE(known.get_ocspRead(1), nullptr);

    // A value equal to a known one is not enough for sharing: the whole input must be in the plain
    // form. In the first row b is known but its neighbour has a long length, so both get -1. With
    // CRL values present, even the known a is read on its own.
    const struct {
        const char* name;
        Bytes encoded;
        std::vector<int> sharedFrom;  // per value: the index in known it takes (-1: none)
    } rows[] = {
        {"one known, one not", values({BasicOcsp({false, false, true, false, {}}), b}), {-1, -1}},
        {"a DER value not known and a known one", values({der_other(), b}), {-1, 1}},
        {"both known, in the other order", values({b, a}), {1, 0}},
        {"none known", values({der_other()}), {-1}},
        {"a known value beside one written in BER", values({ber, a}), {-1, -1}},
        {"CRL values too",
         Der(0x30, Cat({Der(0xa0, Der(0x30, {})), Der(0xa1, Der(0x30, a))})),
         {-1}},
        {"a value that does not decode beside a known one", values({padded, a}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CRevocationValues alone, shared;
        HRESULT aloneHr = S_OK, sharedHr = S_OK;
        try {
            alone.decode(blob(row.encoded));
        } catch (const ATL::CAtlException& e) {
            aloneHr = e.m_hr;
        }
        try {
            shared.decode(blob(row.encoded), known);
        } catch (const ATL::CAtlException& e) {
            sharedHr = e.m_hr;
        }
        EXPECT_EQ(sharedHr, aloneHr);
        if (aloneHr != S_OK) {
            EXPECT_EQ(shared.get_ocspVals(), nullptr);
            // The refused row has an empty sharedFrom, so it must leave before the size comparison
            // below.
            continue;
        }
        EXPECT_EQ(shared.encode(), alone.encode());
        ASSERT_NE(shared.get_ocspVals(), nullptr);
        EXPECT_EQ(*shared.get_ocspVals(), *alone.get_ocspVals());
        ASSERT_EQ(shared.get_ocspVals()->size(), row.sharedFrom.size());
        for (size_t i = 0; i < row.sharedFrom.size(); ++i) {
            SCOPED_TRACE(i);
            const auto* read = shared.get_ocspRead(i);
            // A reading may be missing for some values. Sharing must not change for which ones, so
            // both sides have to agree before either is used.
            ASSERT_EQ(read == nullptr, alone.get_ocspRead(i) == nullptr);
            if (row.sharedFrom[i] >= 0) {
                // Compares addresses: the very same reading must be handed out, since an equal
                // copy would mean the value had been decoded again.
                EXPECT_EQ(read, known.get_ocspRead(row.sharedFrom[i]));
            } else if (read != nullptr) {
                // A value read on its own must not point into known, even where its octets are
                // equal, as in the row with CRL values.
                EXPECT_NE(read, known.get_ocspRead(0));
                EXPECT_NE(read, known.get_ocspRead(1));
                EXPECT_EQ(read->encode(), alone.get_ocspRead(i)->encode());
            }
        }
    }
}

}  // namespace
