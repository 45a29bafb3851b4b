// Finding the certificate a reference names among many candidates: the serial number a reference
// with issuerSerial carries rules out the other candidates before their hashes are computed, and
// what is found is what comparing every candidate's identifier finds.
#include "validation/evidence/referenced.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "capi_cert_util.h"
#include "support/work.h"
#include "validation/evidence/extraction.h"

namespace {

using Trovane::CBlob;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::COtherCertID;

CBlob Der(const char* name) {
    capi_test::Bytes b = capi_test::pki(name);
    return CBlob(b.data(), b.size());
}

const char* const kBag[] = {"root-rsa.der",   "inter-rsa.der",   "root-gost.der",
                            "inter-gost.der", "expired-rsa.der", "expired-gost.der",
                            "inter-ps.der",   "inter-esc.der",   "signer-gost2012-256.der",
                            "signer-rsa.der"};

TEST(ReferencedCertificates, FoundBySerialWithoutHashingTheOthers) {
    std::list<CCachedCertId> candidates;
    for (const char* name : kBag) {
        candidates.emplace_back(Der(name));
    }
    const CAlgorithmIdentifierEx sha256("2.16.840.1.101.3.4.2.1");  // SHA-256
    const CBlob wanted = Der("signer-rsa.der");
    struct Case {
        const char* what;
        bool issuerSerial, relaxed, leadingZero, otherHash;
        bool found;
        // Upper limit on identifiers computed during one search. A row that needs fewer still
        // passes, which matters because all rows share the same candidates.
        uint64_t mostIds;
    } cases[] = {
        {"issuer and serial", true, false, false, false, true, 1},
        {"serial with a leading zero octet", true, false, true, false, true, 1},
        {"serial of the wanted, hash of another", true, false, false, true, false, 1},
        {"hash alone, relaxed", false, true, false, false, true, std::size(kBag)},
        {"hash alone, not relaxed", false, false, false, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument leaves issuerSerial out, so the reference starts with a hash alone.
        COtherCertID id = Trovane::ASN1::OtherCertIDFromCertificate(
            c.otherHash ? Der("inter-rsa.der") : wanted, sha256, false);
        // The issuer and serial come from the wanted certificate even when the hash does not. In
        // the third row the serial therefore singles out signer-rsa.der, its one computed hash
        // disagrees, and the search must return nothing instead of falling back to inter-rsa.der.
        if (c.issuerSerial) {
            COtherCertID full = Trovane::ASN1::OtherCertIDFromCertificate(wanted, sha256, true);
            Trovane::ASN1::CIssuerSerial named = *full.get_issuerSerial();
            if (c.leadingZero) {
                // Puts a zero octet before the serial, so 4A 01 would become 00 4A 01: the same
                // number in different octets. A plain byte comparison would miss the candidate.
                CBlob serial(size_t(1));
                serial.pbData()[0] = 0;
                serial.append(named.get_serialNumber().get_value());
                named.put_serialNumber(Trovane::ASN1::CBigInteger(serial));
            }
            id.put_issuerSerial(&named);
        }
        // The counter runs on from row to row, so only the difference across the search counts.
        const uint64_t before = trv::work::Read(trv::work::Event::kEvidenceCertIdsTaken);
        ATL2::CCertContext found = FindCertById(candidates, id, c.relaxed);
        EXPECT_EQ(!found.IsEmpty(), c.found);
        // A failed EXPECT does not end the test, so an empty result must not be dereferenced here.
        if (!found.IsEmpty()) {
            EXPECT_EQ(CBlob(found->pbCertEncoded, found->cbCertEncoded), wanted);
        }
        EXPECT_LE(trv::work::Read(trv::work::Event::kEvidenceCertIdsTaken) - before, c.mostIds);
    }
}

// A candidate's identifier answers for the algorithm asked for, parameters included, whatever
// was computed before for the same certificate (in this candidate or in another one).
TEST(ReferencedCertificates, IdentifiersAnswerForTheAlgorithmAsked) {
    const CBlob cert = Der("signer-rsa.der");
    CAlgorithmIdentifierEx sha256WithNull("2.16.840.1.101.3.4.2.1");
    // 05 00 is the DER encoding of NULL. The length is given explicitly because the second octet
    // is zero and would end a C string.
    sha256WithNull.put_parameters(CBlob(reinterpret_cast<const unsigned char*>("\x05\x00"), 2));
    const CAlgorithmIdentifierEx algorithms[] = {
        CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CAlgorithmIdentifierEx("1.3.14.3.2.26"),
        sha256WithNull, CAlgorithmIdentifierEx("1.2.643.7.1.1.2.2")};
    for (int round = 0; round < 2; ++round) {
        // One candidate answers for all four algorithms in turn, so the SHA-256 identifier without
        // parameters already exists when the one with NULL is asked for. The second round repeats
        // this with a new object for the same certificate.
        CCachedCertId one(cert);
        for (const CAlgorithmIdentifierEx& alg : algorithms) {
            SCOPED_TRACE(std::string(alg.get_algorithm()) + " parameters " +
                         std::to_string(alg.get_parameters().cbData()) + " round " +
                         std::to_string(round));
            const COtherCertID expected =
                Trovane::ASN1::OtherCertIDFromCertificate(cert, alg, true);
            EXPECT_TRUE(one.otherCertId(alg).get_otherCertHash() == expected.get_otherCertHash());
            EXPECT_TRUE(CCachedCertId(cert).otherCertId(alg).get_otherCertHash() ==
                        expected.get_otherCertHash());
            // Both SHA-256 variants give the same digest, so the parameters are checked on their
            // own: an answer reused by OID alone would come back with none where NULL was asked
            // for.
            EXPECT_EQ(one.otherCertId(alg)
                          .get_otherCertHash()
                          .get_otherHash()
                          ->get_hashAlgorithm()
                          .get_parameters(),
                      alg.get_parameters());
        }
    }
}

}  // namespace
