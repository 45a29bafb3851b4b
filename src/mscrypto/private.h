// Helpers shared by the backend's sources: failure reports in the library's form and the
// provider lists. Only the backend's own sources (and the fuzz targets that compile them), which
// define TRV_MSCRYPTO_PRIVATE, may see them; the XAdES layer uses trovane_xmlsec_mscrypto.h.
#pragma once

#ifndef TRV_MSCRYPTO_PRIVATE
#error "XML-backend-private header: include the exported header trovane_xmlsec_mscrypto.h instead"
#endif

#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>

#include "trovane_xmlsec_mscrypto.h"
#include "util/secure.h"

// A failed library or backend call (reason 1).
#define MSC_CALL_ERROR(obj, subject)                                                 \
    xmlSecError(XMLSEC_ERRORS_HERE, (obj), (subject), XMLSEC_ERRORS_R_XMLSEC_FAILED, \
                XMLSEC_ERRORS_NO_MESSAGE)

// A failed CryptoAPI call (reason 4) with the thread's last error and its text.
#define MSC_PLATFORM_ERROR(obj, subject) \
    xmlSecMSCryptoReportPlatformError(__FILE__, __LINE__, __XMLSEC_FUNCTION__, (obj), (subject), "")

#define MSC_NAME(klassName) ((const char*)(klassName))

extern "C" void xmlSecMSCryptoReportPlatformError(const char* file, int line, const char* func,
                                                  const char* obj, const char* subject,
                                                  const char* prefix);

namespace mscrypto {

// A key over a certificate: the value key data adopted from it with the given type, and an X509
// key data holding it as the key's own certificate (also in its list when `listed`). Takes over
// the certificate's reference, also when it fails; failures are reported with `errObj` (the X509
// key data's name when null) and, for the X509 key data's creation, `createSubject`.
xmlSecKeyPtr keyFromCertificate(PCCERT_CONTEXT cert, xmlSecKeyDataType type, bool listed,
                                const char* errObj, const char* createSubject);

// A certificate context of DER bytes (x509data_read.cpp).
PCCERT_CONTEXT xmlSecMSCryptoX509CertDerRead(const xmlSecByte* buf, xmlSecSize size);
// Reads the X509Data node's children into the "x509" key data (x509data_read.cpp).
int xmlSecMSCryptoX509DataNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                   xmlSecKeyInfoCtxPtr keyInfoCtx);
// The xmlWrite of the "x509" key data: its X509Data node (x509data_write.cpp).
int xmlSecMSCryptoKeyDataX509XmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                      xmlSecKeyInfoCtxPtr keyInfoCtx);

// Makes a public key blob of the "rsa" or "dsa" class (id) the key's value, in a verify context
// of one of the class's providers (certkeys.cpp).
int importPublicBlob(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecBufferPtr blob);

// The xmlRead and xmlWrite of the "rsa" and "dsa" key data: RSAKeyValue and DSAKeyValue
// (keyvalue.cpp).
int xmlSecMSCryptoKeyDataRsaXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoKeyDataDsaXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoKeyDataRsaXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoKeyDataDsaXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);

// Gives *hKey a copy of the process's exponent-one key for the provider's type (kept when *hKey
// holds one already), for a transform to import key bytes with; the transform destroys its copy.
// The shared key is made on the first call for a type. False after a report with obj.
bool exponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* hKey, const char* obj);

// Provider lists, each ended by a null name and type 0.
extern const xmlSecMSCryptoProviderInfo kRandomProviders[];
extern const xmlSecMSCryptoProviderInfo kRsaProviders[];
extern const xmlSecMSCryptoProviderInfo kDssProviders[];
extern const xmlSecMSCryptoProviderInfo kGostProviders[];
extern const xmlSecMSCryptoProviderInfo kMd5Providers[];
extern const xmlSecMSCryptoProviderInfo kSha1Providers[];
extern const xmlSecMSCryptoProviderInfo kSha2Providers[];

// Compares without stopping at the first difference.
inline bool equalConstantTime(const xmlSecByte* a, const xmlSecByte* b, size_t n) {
    xmlSecByte diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff |= (xmlSecByte)(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace mscrypto
