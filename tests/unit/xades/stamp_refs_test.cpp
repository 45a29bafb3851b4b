// The end certificate taken out of the certificate references a time-stamp token or a signature
// stores: the first matching reference only, the algorithm's parameters not compared, nothing
// changed when it is not there.
#include <gtest/gtest.h>

#include "asn1/signing_cert_id.h"
#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "xades/props/props_values.h"
#include "xades_test_util.h"

namespace {

Trovane::ASN1::COtherCertID id_of(const char* name,
                                  const char* hashOid = "2.16.840.1.101.3.4.2.1") {
    capi_test::Cert c = capi_test::cert(name);
    return Trovane::ASN1::OtherCertIDFromCertificate(
        Trovane::CBlob(c->pbCertEncoded, c->cbCertEncoded),
        Trovane::ASN1::CAlgorithmIdentifierEx(hashOid), true);
}

TEST(XadesStampRefs, EndCertificateRemovedFromTheReferencesOnly) {
    Trovane::PKI::CAdES::CCompleteCertificateRefs refs;
    refs.push_back(id_of("inter-gost"));
    refs.push_back(id_of("tsa-gost"));
    refs.push_back(id_of("root-gost"));
    refs.push_back(id_of("tsa-gost"));
    RemoveEndCertificateFromRefs(id_of("tsa-gost"), refs);
    ASSERT_EQ(refs.size(), 3u);
    auto it = refs.begin();
    EXPECT_TRUE(it->compare_noHashParam(id_of("inter-gost")));
    EXPECT_TRUE((++it)->compare_noHashParam(id_of("root-gost")));
    EXPECT_TRUE((++it)->compare_noHashParam(id_of("tsa-gost"))) << "a later match stays";

    Trovane::PKI::CAdES::CCompleteCertificateRefs before = refs;
    try {
        RemoveEndCertificateFromRefs(id_of("signer-gost2001"), refs);
        ADD_FAILURE() << "no reference names it";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_UNEXPECTED);
    }
    EXPECT_EQ(refs.size(), before.size());
}

}  // namespace
