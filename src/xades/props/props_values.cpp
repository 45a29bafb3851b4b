// Certificates carried by one XAdES signature, and the time-stamp chain store.
#include "xades/props/props_values.h"

#include <xmlsec/xmltree.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "cades/stamp/timestamp.h"
#include "cades/verify/verify.h"
#include "common/last_error.h"
#include "xades/props/props_walk.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_template.h"
#include "xades/xml/xml_wssid.h"

namespace {

// Gathers the Base64 text of a node for the decoder. It reads the content of the node's first
// child and drops spaces, carriage returns and line feeds, so "MIIB\r\n Ag==" becomes "MIIBAg==".
// A null node, one without children and one whose first child has no content all give an empty
// string, which callers cannot tell from an element holding blanks alone.
std::string CleanText(xmlNode* node) {
    std::string out;
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr) {
        return out;
    }
    for (const xmlChar* p = node->children->content; *p != 0; ++p) {
        if (*p != ' ' && *p != '\r' && *p != '\n') {
            out.push_back(static_cast<char>(*p));
        }
    }
    return out;
}

// Copies the blobs into a block built with new and new[]. Whoever receives it must release it the
// same way: delete[] each pbData, delete[] rgValue, then delete the array itself, as
// BuildStampChainStore does. An empty input still gives a real array, with cValue 0 and rgValue
// null, so the receiver can loop over it without a null check.
PCRYPT_SEQUENCE_OF_ANY NewBlobArray(const std::vector<Trovane::CBlob>& blobs) {
    PCRYPT_SEQUENCE_OF_ANY array = new CRYPT_SEQUENCE_OF_ANY;
    array->cValue = 0;
    array->rgValue = nullptr;
    if (blobs.empty()) {
        return array;
    }
    try {
        array->rgValue = new CRYPT_DER_BLOB[blobs.size()];
        for (const Trovane::CBlob& b : blobs) {
            CRYPT_DER_BLOB& entry = array->rgValue[array->cValue];
            entry.cbData = static_cast<DWORD>(b.cbData());
            // An empty blob still gets a one-byte buffer while cbData stays 0, so each counted
            // entry owns a buffer to delete[].
            entry.pbData = new BYTE[b.cbData() > 0 ? b.cbData() : 1];
            std::memcpy(entry.pbData, b.pbData(), b.cbData());
            // Counted only once the entry is complete. When the allocation for the third blob
            // throws, cValue is 2 and the handler frees exactly the two buffers that exist;
            // raising the count earlier would make it delete an uninitialised pointer.
            ++array->cValue;
        }
    } catch (...) {
        for (DWORD i = 0; i < array->cValue; ++i) {
            delete[] array->rgValue[i].pbData;
        }
        delete[] array->rgValue;
        delete array;
        throw;
    }
    return array;
}

// Gathers the DER blobs behind GetCertificateValuesFromOneSignatureImpl, in the order KeyInfo,
// time-stamp tokens, CertificateValues. A source that is missing or does not decode is passed
// over, but an exception from reading a token is not caught here and ends the whole collection.
// Duplicates are kept: a signer present in both KeyInfo and CertificateValues appears twice, and
// BuildStampChainStore folds the copies when it fills its store.
void CollectCertificates(xmlNode* signature, CXMLDocPtrEx& document,
                         std::vector<Trovane::CBlob>& out) {
    CXMLSignatureNodePtrEx wrapper(signature);
    ATL2::CCertContext keyInfoCert;
    if (SUCCEEDED(GetSigningCertFromKeyInfo(document, wrapper, keyInfoCert))) {
        out.emplace_back(keyInfoCert->pbCertEncoded, keyInfoCert->cbCertEncoded);
    }
    xmlNode* unsignedProps = GetUnsignedSignatureProperties(signature);
    std::list<xmlNode*> stamps, certValues;
    if (unsignedProps != nullptr) {
        GetUnsignedAttributesSignatureTimestamps(unsignedProps, stamps);
        GetUnsignedAttributesCertValues(unsignedProps, certValues);
    }
    for (xmlNode* element : stamps) {
        // False means that the property holds no decodable token, and the loop goes on with the
        // next one. A token that decodes but cannot be opened as a CMS message raises instead.
        if (!AppendTokenCertificateValues(element, out)) {
            XTRACE("DecodeTimestamp() Signature node: invalid timestamp encoding, try next.\n");
        }
    }
    std::list<xmlNode*> items;
    // GetUnsignedAttributesCertValues appends at most one element, so front() is the whole result
    // and not a choice among several.
    if (!certValues.empty()) {
        GetCertificateValueElements(certValues.front(), XadesWalk::kOwn, items);
    }
    for (xmlNode* n : items) {
        std::string text = CleanText(n);
        ATL::CStringA bytes;
        // Only the Base64 is checked here. Bytes that decode but are no certificate still go into
        // out, and BuildStampChainStore drops them when no certificate context can be made from
        // them.
        if (SUCCEEDED(ATL2::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                                 CRYPT_STRING_BASE64, bytes))) {
            out.emplace_back(reinterpret_cast<const unsigned char*>(bytes.GetString()),
                             static_cast<size_t>(bytes.GetLength()));
        }
    }
}

// The end-entity certificate of an X509Data: producers put the signer's certificate alone or with
// its chain, in either order, so the one that issued none of the others is taken (the first when
// that does not decide).
HRESULT CertificateOfX509Data(xmlNode* x509Data, ATL2::CCertContext& certificate) {
    std::vector<ATL2::CCertContext> certs;
    // Remembers why nothing was found. It stays XML_E_MISSING when there is no X509Certificate
    // element at all, and otherwise takes the error of the first one that failed to read; later
    // failures do not replace it. It is returned only when not a single certificate could be read.
    HRESULT first = XML_E_MISSING;
    for (xmlNode* n = xmlSecGetNextElementNode(x509Data->children); n != nullptr;
         n = xmlSecGetNextElementNode(n->next)) {
        if (!xmlSecCheckNodeName(n, xmlSecNodeX509Certificate, xmlSecDSigNs)) {
            continue;
        }
        ATL2::CCertContext c;
        HRESULT hr = ReadBase64Certificate(n, c);
        if (FAILED(hr)) {
            if (first == XML_E_MISSING) {
                first = hr;
            }
            continue;
        }
        certs.push_back(c);
    }
    if (certs.empty()) {
        XTRACE("Error: Certificate not found (X509 node)\n");
        return first;
    }
    // Picks the end-entity certificate by names alone; no signature is checked. With a CA
    // certificate first and the signer's second, the CA's subject equals the signer's issuer, so
    // the CA is passed over and the signer taken. With the order reversed, the signer's subject is
    // nobody's issuer and it is taken at once. Among unrelated certificates the first wins.
    for (const ATL2::CCertContext& c : certs) {
        bool issuedAnother = false;
        for (const ATL2::CCertContext& other : certs) {
            // The last condition leaves out a self-issued other. Two self-issued certificates of
            // the same name would otherwise each count as the issuer of the other, and both would
            // be passed over.
            if (&other != &c &&
                CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Subject,
                                           &other->pCertInfo->Issuer) &&
                !CertCompareCertificateName(X509_ASN_ENCODING, &other->pCertInfo->Subject,
                                            &other->pCertInfo->Issuer)) {
                issuedAnother = true;
                break;
            }
        }
        if (!issuedAnother) {
            certificate = c;
            return S_OK;
        }
    }
    // Reached when each certificate appears to have issued another one, for instance two that name
    // each other as issuer.
    certificate = certs.front();
    return S_OK;
}

}  // namespace

// The first X509Data or SecurityTokenReference decides the outcome. When it yields no certificate
// the search ends there, and a later element of KeyInfo is not tried.
HRESULT GetSigningCertFromKeyInfo(CXMLDocPtrEx& document, CXMLSignatureNodePtrEx& signature,
                                  ATL2::CCertContext& certificate) {
    // Only the signature's own KeyInfo: a search that walked on past the Signature could take
    // the KeyInfo of the content or of the next signature.
    xmlNode* keyInfo = xmlSecFindChild(signature.GetHandle(), xmlSecNodeKeyInfo, xmlSecDSigNs);
    if (keyInfo == nullptr) {
        XTRACE("<KeyInfo> node search failed\n");
        return XML_E_MISSING;
    }
    // The first child that carries a certificate: KeyName or KeyValue may come before it.
    for (xmlNode* item = xmlSecGetNextElementNode(keyInfo->children); item != nullptr;
         item = xmlSecGetNextElementNode(item->next)) {
        if (xmlSecCheckNodeName(item, xmlSecNodeX509Data, xmlSecDSigNs)) {
            HRESULT hr = CertificateOfX509Data(item, certificate);
            // The reader's own failure code is passed on, so a caller can tell a damaged
            // certificate from a missing one. Any success code becomes plain S_OK.
            return FAILED(hr) ? hr : S_OK;
        }
        if (xmlSecCheckNodeName(item, BAD_CAST "SecurityTokenReference", BAD_CAST kWsseNamespace)) {
            HRESULT hr = E_FAIL;
            try {
                // An ATL exception from the token lookup is turned into a failed result, and each
                // failure of this branch is then reported as XML_E_MISSING, unlike the X509Data
                // branch above, which keeps the original code.
                hr = document.GetCertFromSecurityTokenReference(item, certificate);
            } catch (const ATL::CAtlException&) {
                hr = E_FAIL;
            }
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            XTRACE("Extract X509 Certificate from <SecurityTokenReference> failed\n");
            return XML_E_MISSING;
        }
    }
    XTRACE("Error: Certificate not found\n");
    return XML_E_MISSING;
}

// Compares the certificates in document order and stops at the first match; certificate is
// assigned only then and stays as it was when false is returned. The trace lines carry the label
// GetSigningCertificateFromXLT1, so look for that name in a log rather than for this function's.
bool GetSignerFromCertificateValues(xmlNode* signature,
                                    const Trovane::ASN1::COtherCertID& reference,
                                    ATL2::CCertContext& certificate) {
    XTRACE_AS("GetSigningCertificateFromXLT1",
              "GetSigningCertificateFromXLT1() finding signing certificate in certificate-values "
              "(XLT1)...\n");
    xmlNode* usp = GetSignatureProperties(signature, false, XadesWalk::kFirstFound);
    if (usp == nullptr) {
        XTRACE_AS("GetSigningCertificateFromXLT1",
                  "Warning: GetSigningCertificateFromXLT1() \"CertificateValues\" node not "
                  "found.\n");
        return false;
    }
    std::list<xmlNode*> values, items;
    GetUnsignedAttributesCertValues(usp, values);
    if (!values.empty()) {
        GetCertificateValueElements(values.front(), XadesWalk::kFirstFound, items);
    }
    for (xmlNode* item : items) {
        ATL2::CCertContext candidate;
        // One unreadable entry does not end the search, as the wanted certificate may follow it.
        if (FAILED(ReadBase64Certificate(item, candidate))) {
            continue;
        }
        bool match = false;
        // An exception while comparing counts as no match for this candidate alone, and the loop
        // goes on to the next.
        try {
            match = Trovane::ASN1::OtherCertIDMatches(
                reference, Trovane::CBlob(candidate->pbCertEncoded, candidate->cbCertEncoded),
                true);  // an issuer read from X509IssuerName text: either RDN order
        } catch (const ATL::CAtlException&) {
            match = false;
        }
        if (match) {
            XTRACE_AS("GetSigningCertificateFromXLT1",
                      "OK: GetSigningCertificateFromXLT1() signing certificate found in "
                      "certificate-values (XLT1).\n");
            certificate = candidate;
            return true;
        }
    }
    XTRACE_AS("GetSigningCertificateFromXLT1",
              "GetSigningCertificateFromXLT1() signing certificate not found in "
              "certificate-values (XLT1).\n");
    return false;
}

// On each path that returns false the stamp has not been touched, since Import comes last. The
// encapsulated element is accepted in either XAdES namespace.
bool DecodeTimestamp(xmlNode* timeStampElement, Trovane::PKI::TSP::Client::CStamp& stamp) {
    XTRACE("DecodeTimestamp() decoding timestamp...\n");
    xmlNode* encapsulated =
        FindXadesChildOfEitherNs(timeStampElement, XadesNames::kEncapsulatedTimeStamp);
    if (encapsulated == nullptr) {
        XTRACE("Error: DecodeTimestamp() \"EncapsulatedTimeStamp\" node not found.\n");
        return false;
    }
    std::string text;
    if (encapsulated->children != nullptr && encapsulated->children->content != nullptr) {
        for (const xmlChar* p = encapsulated->children->content; *p != 0; ++p) {
            if (*p != ' ' && *p != '\r' && *p != '\n') {
                text.push_back(static_cast<char>(*p));
            }
        }
    }
    ATL::CStringA bytes;
    // Empty text is refused before the decoder is called, so an empty element counts as a failed
    // decoding and not as a token of zero bytes.
    if (text.empty() ||
        FAILED(ATL2::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                          CRYPT_STRING_BASE64, bytes))) {
        XTRACE("Error: DecodeTimestamp() timestamp decoding failed.\n");
        return false;
    }
    stamp.Import(reinterpret_cast<const unsigned char*>(bytes.GetString()),
                 static_cast<unsigned long>(bytes.GetLength()), nullptr);
    XTRACE("DecodeTimestamp() timestamp decoded.\n");
    return true;
}

// Has three outcomes that callers must keep apart: false when no token could be decoded, true with
// nothing appended when the token's unsigned attributes cannot be had, and an exception when the
// token cannot be opened as a message or no certificate array comes back.
bool AppendTokenCertificateValues(xmlNode* timeStampElement, std::vector<Trovane::CBlob>& out) {
    Trovane::PKI::TSP::Client::CStamp stamp;
    if (!DecodeTimestamp(timeStampElement, stamp)) {
        return false;
    }
    unsigned long size = 0;
    // The first Export asks for the size only, and the second fills a buffer of that size.
    stamp.Export(nullptr, &size);
    std::vector<unsigned char> der(size);
    stamp.Export(der.data(), &size);
    HCRYPTMSG raw = CryptMsgOpenToDecode(ATL2::kDefaultEncoding, 0, 0, 0, nullptr, nullptr);
    if (raw == nullptr) {
        XTRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    ATL2::CCryptMsg message(raw);
    // The whole token is passed in a single call, so the final flag is TRUE. CryptoAPI finishes
    // decoding only on the final update, and the attributes are read after that.
    if (!CryptMsgUpdate(message, der.data(), static_cast<DWORD>(size), TRUE)) {
        XTRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    // Only the token's own evidence counts, not its certificate set: its certificate values and
    // those of the signature time-stamps nested in it. A token without unsigned attributes
    // contributes nothing.
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes = nullptr;
    try {
        attributes = GetUnauthAttr(message, 0, buffer);
    } catch (const ATL::CAtlException&) {
        return true;
    }
    PCRYPT_SEQUENCE_OF_ANY certificates = nullptr;
    CadesMsgGetCertificateValuesImplEx(attributes, &certificates);
    if (certificates == nullptr) {
        XTRACE(
            "Assert FAILED: CadesMsgGetCertificateValuesImplEx( pStampAttrs, "
            "&pStampCertificates)\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    // The array has to go back through CadesFreeBlobArray on both ways out. An append can throw
    // when the vector grows, hence the handler that frees the array and rethrows.
    try {
        for (DWORD i = 0; i < certificates->cValue; ++i) {
            out.emplace_back(certificates->rgValue[i].pbData, certificates->rgValue[i].cbData);
        }
    } catch (...) {
        CadesFreeBlobArray(certificates);
        throw;
    }
    CadesFreeBlobArray(certificates);
    return true;
}

// The boundary where exceptions become result codes. The output pointer is written only after both
// the collecting and the copying have succeeded.
HRESULT GetCertificateValuesFromOneSignatureImpl(xmlNode* signature, CXMLDocPtrEx& document,
                                                 PCRYPT_SEQUENCE_OF_ANY* certificates) {
    try {
        std::vector<Trovane::CBlob> blobs;
        CollectCertificates(signature, document, blobs);
        *certificates = NewBlobArray(blobs);
        return S_OK;
    } catch (const ATL::CAtlException& e) {
        // An exception can carry a code that is not a failure; it is replaced by E_FAIL so that a
        // caller testing SUCCEEDED never goes on to use an unset array.
        return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
    } catch (...) {
        return trv::hresult_of_last_error();
    }
}

ATL2::CCertStore BuildStampChainStore(CXMLDocPtrEx* document, xmlNode* signature, void* extraStore,
                                      void* tokenCertificates) {
    XTRACE("BuildStampChainStore() building certificate chain store...\n");
    // Stricter than FAILED: a success code other than S_OK raises too, as E_FAIL.
    auto check = [](HRESULT hr) {
        if (hr != S_OK) {
            XTRACE_AS("BuildStampChainStore", "Exception thrown: _hr\n");
            ATL::AtlThrow(FAILED(hr) ? hr : E_FAIL);
        }
    };
    ATL2::CCertStore values;
    // Without a document the signature is not looked at, and the memory store is neither opened
    // nor added to the result.
    if (document != nullptr) {
        check(values.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
        PCRYPT_SEQUENCE_OF_ANY array = nullptr;
        // Failing to collect the signature's certificates is not fatal. The memory store then
        // stays empty but still joins the collection, and the chain has to be built from the other
        // stores.
        if (SUCCEEDED(GetCertificateValuesFromOneSignatureImpl(signature, *document, &array))) {
            for (DWORD i = 0; i < array->cValue; ++i) {
                PCCERT_CONTEXT c = CertCreateCertificateContext(
                    ATL2::kDefaultEncoding, array->rgValue[i].pbData, array->rgValue[i].cbData);
                if (c == nullptr) {
                    continue;
                }
                // With the use-existing disposition a certificate met twice, say in KeyInfo and
                // again in CertificateValues, is no error and is stored once. The store keeps its
                // own reference, so the context is freed right after the call whether or not it
                // was added.
                BOOL added = CertAddCertificateContextToStore(values, c,
                                                              CERT_STORE_ADD_USE_EXISTING, nullptr);
                CertFreeCertificateContext(c);
                if (!added) {
                    for (DWORD j = 0; j < array->cValue; ++j) {
                        delete[] array->rgValue[j].pbData;
                    }
                    delete[] array->rgValue;
                    delete array;
                    check(trv::hresult_of_last_error());
                }
            }
            for (DWORD j = 0; j < array->cValue; ++j) {
                delete[] array->rgValue[j].pbData;
            }
            delete[] array->rgValue;
            delete array;
        }
    }
    // The given stores as for a CMS signature's stamp, the signature's own values last.
    ATL2::CCertStore result = CadesMsgEnhanceSignatureImplNamespace::BuildStampChainStore(
        nullptr, extraStore, tokenCertificates, 0);
    if (document != nullptr) {
        check(result.AddStoreToCollection(values, 0, 0));
    }
    XTRACE("BuildStampChainStore() certificate chain store completed.\n");
    return result;
}

// Returns straight after erasing, since the iterator is no longer valid then. Later duplicates
// therefore stay: from CA, end, end the result is CA, end. Running to the end of the list means
// that the collected evidence does not hold the signer, which is raised as an error and not
// ignored.
void RemoveEndCertificateFromRefs(const Trovane::ASN1::COtherCertID& endId,
                                  Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs) {
    for (auto it = certRefs.begin(); it != certRefs.end(); ++it) {
        if (it->compare_noHashParam(endId)) {
            certRefs.erase(it);
            return;
        }
    }
    XTRACE_AS("RemoveEndCertificateFromRefs", "Signer id is not found in collected evidence\n");
    ATL::AtlThrow(E_UNEXPECTED);
}
