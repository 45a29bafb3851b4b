// Documents from outside through the XML layer: imported (XML or Base64), their WS-Security
// identifiers declared, canonicalised, each Signature's signer looked for and the signature
// verified with the lenient identifiers on, the first EncryptedData decrypted, the root element's
// text read as a date-time, and the document exported. Failures are expected; crashes, leaks and
// undefined behaviour are not.
#include <xmlsec/errors.h>
#include <xmlsec/xmltree.h>

#include <cstdint>

#include "atl/atlexcept.h"
#include "xades/xml_c14n.h"
#include "xades/xml_datetime.h"
#include "xades/xml_document.h"
#include "xades/xml_encctx.h"
#include "xades/xml_libs.h"
#include "xades/xml_sigctx.h"

namespace {

void quiet(const char*, int, const char*, const char*, const char*, int, const char*) {}
void quietGeneric(void*, const char*, ...) {}

void verifyAll(CXMLDocPtrEx& doc) {
    xmlNodePtr node = xmlSecFindNode(doc.GetRootElement(), BAD_CAST "Signature",
                                     BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    if (node == nullptr) {
        return;
    }
    CXMLSignatureNodePtrEx signature(node);
    CXMLSecDSigCtxPtrEx ctx;
    if (ctx.Create() == S_OK && ctx.InitBySignatureNodeAndFillCert(doc, signature) == S_OK) {
        ctx.SetFlag(0x10);
        ctx.Verify(signature);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        LoadXMLLibs();
        xmlSecErrorsSetCallback(quiet);
        xmlSetGenericErrorFunc(nullptr, quietGeneric);
        return true;
    }();
    (void)started;
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    try {
        CXMLDocPtrEx doc;
        if (doc.Import(data, static_cast<DWORD>(size)) != S_OK) {
            return 0;
        }
        doc.RegisterWsuID();
        ATL::CStringA text;
        CanonicalizeXmlNode(doc.GetRootElement(), doc.GetHandle(), nullptr, text);
        xmlChar* content = xmlNodeGetContent(doc.GetRootElement());
        Trovane::CDateTime time;
        TryGetUTCTimeFromStr(reinterpret_cast<const char*>(content), time);
        xmlFree(content);
        verifyAll(doc);
        doc.Export(text);

        CEncXmlDoc encrypted;
        if (encrypted.Import(data, static_cast<DWORD>(size)) == S_OK) {
            CEncXmlCtx ctx;
            if (ctx.Create() == S_OK && ctx.AddKeysStores(0, nullptr) == S_OK) {
                ctx.Decrypt(encrypted);
            }
        }
    } catch (const ATL::CAtlException&) {
        // Raised for missing attributes and unreadable values: a clean refusal.
    }
    return 0;
}
