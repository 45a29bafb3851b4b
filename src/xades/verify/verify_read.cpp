// The reading functions: one fact each of the one selected signature (or the number selected),
// without verifying anything.
#include <cstring>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "common/frame.h"
#include "trovane_xades.h"
#include "xades/props/props_names.h"
#include "xades/props/props_values.h"
#include "xades/props/props_walk.h"
#include "xades/verify/verify_certid.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_sigctx.h"
#include "xades/xml/xml_xpath.h"

namespace {

// Answers single questions about a signed XML document: whether a signature reaches a form, how
// many are selected, who its signer is by identifier, which hash algorithm belongs to it, and
// which certificates it carries. Each exported function traces its arguments and runs its Impl
// counterpart through Framed, which supplies the value to return on failure. The Impl checks its
// parameters, then builds a CReading that loads the libraries, parses the data and selects the
// nodes. Apart from the count, the questions go through One(), which insists on a single selected
// node. Nodes stay usable only while that CReading lives.
const HRESULT kIssuerSerial = CRYPT_E_ISSUER_SERIALNUMBER;

// The parsed document and its selection, for one reading call.
class CReading {
public:
    // The order matters: the XML libraries are loaded before the tracer is created and the data
    // parsed, and Ids are registered before nodes are selected. The callers that look for
    // certificates ask for registerIds; the form check and the count do not.
    CReading(const char* xpath, const BYTE* data, DWORD size, bool registerIds) {
        TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
        m_tracer.reset(new LibXML2Tracer);
        TRV_CHECK_HR(xades_db_ctx, m_document.Import(data, size));
        if (registerIds) {
            TRV_CHECK_HR(xades_db_ctx, m_document.RegisterWsuID());
        }
        if (xpath == nullptr || xpath[0] == 0) {
            // The default selection by a walk, as XadesVerify finds it.
            m_nodes = FindElementsByName(m_document.GetHandle(), "Signature", XADES_NAMES_DSIG_NS);
        } else {
            CXMLXPathInternal query;
            // The node pointers are copied out because the query ends with this block. A null set
            // leaves m_nodes empty, which Count() reports as 0 and One() raises as not found.
            xmlNodeSetPtr nodes = query.GetNodesFromDoc(m_document.GetHandle(), xpath);
            if (nodes != nullptr) {
                m_nodes.assign(nodes->nodeTab, nodes->nodeTab + nodes->nodeNr);
            }
        }
    }

    // Zero is a valid answer here; One() is what turns it into an error.
    DWORD Count() const { return static_cast<DWORD>(m_nodes.size()); }

    // The one selected node. None raises CRYPT_E_NOT_FOUND, several E_INVALIDARG (the expression
    // must select one), each after its trace line.
    xmlNode* One() const {
        if (Count() == 0) {
            XTRACE("Error: <Signature> nodes not found.\n");
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
        if (Count() > 1) {
            XTRACE("Error: more then one <Signature> found.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        XTRACE("%d <Signature> node found.\n", 1);
        return m_nodes[0];
    }

    CXMLDocPtrEx& Document() { return m_document; }

private:
    // Declared before the document so that it is destroyed after it, members being destroyed in
    // reverse order. m_nodes comes last because it points into the document's tree.
    std::unique_ptr<LibXML2Tracer> m_tracer;
    CXMLDocPtrEx m_document;
    std::vector<xmlNodePtr> m_nodes;
};

// Tests the pointer alone; the length is passed on to Import as given.
void CheckBlob(const BYTE* pbSignedBlob) {
    TRV_ASSERT(xades_db_ctx, pbSignedBlob, "pbSignedBlob");
}

// The return value says whether the question could be answered; the answer itself goes to
// *pbResult, which is written only just before TRUE is returned.
BOOL XadesIsTypeEncodedImpl(const char* pXPathString, const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                            DWORD dwXadesType, BOOL* pbResult) {
    CheckBlob(pbSignedBlob);
    TRV_ASSERT(xades_db_ctx, pbResult, "pbResult");
    XTRACE("Input parameters checked.\n");
    // Keeps bits 4 to 15, where the form is. 0x000105D1 becomes 0x05D0 and would pass the list of
    // known forms, so the bits dropped here are checked separately below.
    DWORD dwRealXadesType = dwXadesType & 0xFFF0;
    TRV_ASSERT(xades_db_ctx,
               dwRealXadesType == XADES_XMLDSIG || dwRealXadesType == XADES_DEFAULT ||
                   dwRealXadesType == XADES_A || dwRealXadesType == XADES_X_LONG_TYPE_1 ||
                   dwRealXadesType == XADES_BES || dwRealXadesType == XADES_T,
               "(XADES_XMLDSIG == dwRealXadesType) || (XADES_DEFAULT == dwRealXadesType) || "
               "(XADES_A == dwRealXadesType) || (XADES_X_LONG_TYPE_1 == dwRealXadesType) || "
               "(XADES_BES == dwRealXadesType) || (XADES_T == dwRealXadesType)");
    // Rejects what the mask removed: the high word and the lowest four bits must be zero, so
    // 0x05D1 fails here although its form part is known.
    TRV_ASSERT(xades_db_ctx, (dwXadesType >> 16) == 0 && (dwXadesType & 0xF) == 0,
               "(0 == HIWORD(dwXadesType)) && (0 == dwSignatureType)");
    // The default request is replaced by a concrete form, because the comparison below works on
    // the numeric order of the forms.
    DWORD expected = dwRealXadesType == XADES_DEFAULT ? XADES_X_LONG_TYPE_1 : dwRealXadesType;
    CReading reading(pXPathString, pbSignedBlob, cbSignedBlob, false);
    xmlNode* node = reading.One();
    if (node == nullptr) {
        return FALSE;
    }
    // Form values grow with richness, so a signature evaluated as A (0x7D0) also satisfies a
    // request for X_LONG_TYPE_1 (0x5D0), while one evaluated as T (0x050) does not. This holds
    // only as long as the XADES_ request values and the XADES_FORM_ values keep the same scale. A
    // request for XMLDSIG is met by whatever single node was selected.
    DWORD evaluated = EvaluateSignatureType(node);
    *pbResult = expected == XADES_XMLDSIG || (evaluated != XADES_XMLDSIG && evaluated >= expected);
    return TRUE;
}

// With a null or empty expression this counts the Signature elements found by the walk, otherwise
// the nodes the expression selects; several are no error here.
DWORD XadesGetSignerCountImpl(const char* pXPathString, const BYTE* pbSignedBlob,
                              DWORD cbSignedBlob) {
    CheckBlob(pbSignedBlob);
    XTRACE("Input parameters checked.\n");
    CReading reading(pXPathString, pbSignedBlob, cbSignedBlob, false);
    return reading.Count();
}

// The identifier record: CERT_ID, then the issuer's DER, then the serial least significant byte
// first, in one array the record's pointers point into.
PCRYPT_DATA_BLOB GetCertIDFromIssuerSerial(const Trovane::ASN1::CIssuerSerial& issuerSerial) {
    // CERT_ID has room for one issuer name, so an empty list or several names cannot be expressed
    // and raise an error.
    const Trovane::ASN1::CGeneralNames& names = issuerSerial.get_issuer();
    if (names.size() != 1) {
        XTRACE("Zero or multiple GeneralNames");
        ATL::AtlThrow(kIssuerSerial);
    }
    const Trovane::CBlob* issuer = names.front().get_directoryName();
    if (issuer == nullptr || issuer->empty()) {
        XTRACE("GeneralName is not directoryName");
        ATL::AtlThrow(kIssuerSerial);
    }
    const Trovane::ASN1::CBigInteger& serial = issuerSerial.get_serialNumber();
    // With an issuer of 100 bytes and a serial of 8, the issuer starts at sizeof(CERT_ID), the
    // serial 100 bytes later, and the block ends 8 bytes after that.
    size_t total = sizeof(CERT_ID) + issuer->cbData() + serial.cbData();
    // The holder owns the header from the start, zeroed, so an exception from the second
    // allocation does not leak it.
    Trovane::Frame::CBlobPtr blob(new CRYPT_DATA_BLOB{0, nullptr});
    blob.get()->pbData = new BYTE[total];
    blob.get()->cbData = static_cast<DWORD>(total);
    BYTE* bytes = blob.get()->pbData;
    BYTE* issuerBytes = bytes + sizeof(CERT_ID);
    BYTE* serialBytes = issuerBytes + issuer->cbData();
    std::memcpy(issuerBytes, issuer->pbData(), issuer->cbData());
    // CryptoAPI keeps integers least significant byte first, so the bytes are reversed: 01 02 03
    // is stored as 03 02 01.
    for (size_t i = 0; i < serial.cbData(); ++i) {
        serialBytes[i] = serial.pbData()[serial.cbData() - 1 - i];
    }
    // The record is zeroed before it is filled, so that padding and unused union bytes do not
    // carry stack contents into the caller's block.
    CERT_ID id;
    std::memset(&id, 0, sizeof id);
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer.cbData = static_cast<DWORD>(issuer->cbData());
    // These are absolute addresses inside the same block. Copying the bytes elsewhere would leave
    // them pointing at the original, and neither part may be freed by itself.
    id.IssuerSerialNumber.Issuer.pbData = issuerBytes;
    id.IssuerSerialNumber.SerialNumber.cbData = static_cast<DWORD>(serial.cbData());
    id.IssuerSerialNumber.SerialNumber.pbData = serialBytes;
    std::memcpy(bytes, &id, sizeof id);
    // Ownership passes from the holder to the caller here, after the last step that can fail.
    return blob.Release();
}

BOOL XadesGetSigningCertIdImpl(const char* pXPathString, const BYTE* pbSignedBlob,
                               DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppCertId) {
    CheckBlob(pbSignedBlob);
    TRV_ASSERT(xades_db_ctx, ppCertId, "ppCertId");
    XTRACE("Input parameters checked.\n");
    CReading reading(pXPathString, pbSignedBlob, cbSignedBlob, true);
    xmlNode* node = reading.One();
    if (node == nullptr) {
        return FALSE;
    }
    Trovane::ASN1::COtherCertID id;
    // The KeyInfo certificate, when there is one, lets an issuer written as text take the
    // certificate's own encoding when the text names it.
    ATL2::CCertContext keyInfoCert;
    // A failure is tolerated, since the certificate merely helps to read the reference. Free drops
    // whatever the failed call may have left, so that nullptr is passed on below.
    if (FAILED(GetOneSignatureSigningCertificate(node, reading.Document(), keyInfoCert))) {
        keyInfoCert.Free();
    }
    // A TRUE result always carries an identifier: no reference, or one without issuer and
    // serial, is an error.
    TRV_CHECK_HR(xades_db_ctx,
                 ExtractSigningCertificateReference(
                     node, id, keyInfoCert.IsEmpty() ? nullptr : keyInfoCert.GetHandle()));
    XTRACE("Signer certificate ID found\n");
    // A reference can lack the issuer and serial, and the pointer is dereferenced right after this
    // test.
    if (id.get_issuerSerial() == nullptr) {
        XTRACE("Zero or multiple GeneralNames");
        ATL::AtlThrow(kIssuerSerial);
    }
    *ppCertId = GetCertIDFromIssuerSerial(*id.get_issuerSerial());
    return TRUE;
}

// Takes the algorithm from two sources in turn: the hash named in the signing-certificate
// reference, or else the digest that goes with the signer certificate's public key algorithm.
DWORD XadesGetSigningCertIdHashAlgImpl(const char* pXPathString, const BYTE* pbSignedBlob,
                                       DWORD cbSignedBlob) {
    CheckBlob(pbSignedBlob);
    XTRACE("Input parameters checked.\n");
    CReading reading(pXPathString, pbSignedBlob, cbSignedBlob, true);
    xmlNode* node = reading.One();
    if (node == nullptr) {
        return 0;
    }
    std::string oid;
    Trovane::ASN1::COtherCertID id;
    // Failing to read a reference is no error here; it leads to the certificate, as does a
    // reference without otherHash. The KeyInfo certificate is not passed along, as only the hash
    // algorithm is read and not the issuer.
    if (SUCCEEDED(ExtractSigningCertificateReference(node, id)) &&
        id.get_otherCertHash().get_otherHash() != nullptr) {
        XTRACE("Signer certificate ID found\n");
        oid = id.get_otherCertHash().get_otherHash()->get_hashAlgorithm().get_algorithm();
    } else {
        ATL2::CCertContext certificate;
        HRESULT hr = GetOneSignatureSigningCertificate(node, reading.Document(), certificate);
        // Success with an empty context is turned into an error, because the certificate is
        // dereferenced below.
        if (SUCCEEDED(hr) && certificate.IsEmpty()) {
            hr = CRYPT_E_NOT_FOUND;
        }
        TRV_CHECK_HR(xades_db_ctx, hr);
        XTRACE("Signer certificate found\n");
        ATL::CStringA digestOid;
        GetDigestOidFromSignature(
            ATL::CStringA(certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId),
            digestOid);
        oid = digestOid.GetString();
    }
    // An empty OID skips the conversion; it and an OID that converts to 0 both end as
    // NTE_BAD_ALGID in the last error, with 0 returned.
    ALG_ID alg = oid.empty() ? 0 : CertOIDToAlgId(oid.c_str());
    if (alg == 0) {
        CSP_SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        return 0;
    }
    return alg;
}

BOOL XadesGetCertificateValuesImpl(const char* pXPathString, const BYTE* pbSignedBlob,
                                   DWORD cbSignedBlob, PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    CheckBlob(pbSignedBlob);
    TRV_ASSERT(xades_db_ctx, ppCertificates, "ppCertificates");
    XTRACE("Input parameters checked.\n");
    CReading reading(pXPathString, pbSignedBlob, cbSignedBlob, true);
    xmlNode* node = reading.One();
    if (node == nullptr) {
        return FALSE;
    }
    // The helper does the extraction and fills *ppCertificates; a failure code from it is raised,
    // so TRUE is returned only after it succeeded.
    TRV_CHECK_HR(xades_db_ctx, GetCertificateValuesFromOneSignatureImpl(node, reading.Document(),
                                                                        ppCertificates));
    return TRUE;
}

// R is deduced from failure alone, so that argument's type must be the exported function's return
// type: FALSE gives BOOL, whereas a DWORD function has to pass DWORD(0), as a plain 0 would give
// int.
template <class R, class Body>
R Framed(const char* func, R failure, Body&& body) {
    R res = Trovane::Frame::RunExported(xades_db_ctx, func, failure, body);
    return res;
}

// Passing a null pointer for %s is undefined in printf-style formatting, and a null expression is
// a legal argument of these functions.
const char* Text(const char* s) {
    return s != nullptr ? s : "(null)";
}

}  // namespace

extern "C" BOOL WINAPI XadesIsTypeEncoded(const char* pXPathString, const BYTE* pbSignedBlob,
                                          DWORD cbSignedBlob, DWORD dwXadesType, BOOL* pbResult) {
    // Tracing happens before Framed, ahead of the parameter checks, so the blob and result
    // pointers are printed as addresses and not followed.
    XTRACE(
        "(pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d, dwXadesType=0x%08x, "
        "pbResult=%p)\n",
        Text(pXPathString), static_cast<const void*>(pbSignedBlob), cbSignedBlob, dwXadesType,
        static_cast<void*>(pbResult));
    return Framed("XadesIsTypeEncoded", FALSE, [&] {
        return XadesIsTypeEncodedImpl(pXPathString, pbSignedBlob, cbSignedBlob, dwXadesType,
                                      pbResult);
    });
}

extern "C" DWORD WINAPI XadesGetSignerCount(const char* pXPathString, const BYTE* pbSignedBlob,
                                            DWORD cbSignedBlob) {
    XTRACE("(pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d)\n", Text(pXPathString),
           static_cast<const void*>(pbSignedBlob), cbSignedBlob);
    // The failure value equals the answer for an empty selection, so 0 by itself does not tell the
    // two apart.
    return Framed("XadesGetSignerCount", DWORD(0), [&] {
        return XadesGetSignerCountImpl(pXPathString, pbSignedBlob, cbSignedBlob);
    });
}

// On success *ppCertId receives a single block owned by the caller; on the error paths of the Impl
// it is not written.
extern "C" BOOL WINAPI XadesGetSigningCertId(const char* pXPathString, const BYTE* pbSignedBlob,
                                             DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppCertId) {
    XTRACE("(pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d, ppCertId=%p)\n", Text(pXPathString),
           static_cast<const void*>(pbSignedBlob), cbSignedBlob, static_cast<void*>(ppCertId));
    return Framed("XadesGetSigningCertId", FALSE, [&] {
        return XadesGetSigningCertIdImpl(pXPathString, pbSignedBlob, cbSignedBlob, ppCertId);
    });
}

// Returns an ALG_ID, with 0 standing for failure, including the case of an algorithm that has no
// ALG_ID.
extern "C" DWORD WINAPI XadesGetSigningCertIdHashAlg(const char* pXPathString,
                                                     const BYTE* pbSignedBlob, DWORD cbSignedBlob) {
    XTRACE("(pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d)\n", Text(pXPathString),
           static_cast<const void*>(pbSignedBlob), cbSignedBlob);
    return Framed("XadesGetSigningCertIdHashAlg", DWORD(0), [&] {
        return XadesGetSigningCertIdHashAlgImpl(pXPathString, pbSignedBlob, cbSignedBlob);
    });
}

extern "C" BOOL WINAPI XadesGetCertificateValues(const char* pXPathString, const BYTE* pbSignedBlob,
                                                 DWORD cbSignedBlob,
                                                 PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    XTRACE("(pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d, ppCertificates=%p)\n",
           Text(pXPathString), static_cast<const void*>(pbSignedBlob), cbSignedBlob,
           static_cast<void*>(ppCertificates));
    // The lambda captures by reference, which is sound because Framed runs it before returning and
    // does not keep it.
    return Framed("XadesGetCertificateValues", FALSE, [&] {
        return XadesGetCertificateValuesImpl(pXPathString, pbSignedBlob, cbSignedBlob,
                                             ppCertificates);
    });
}
