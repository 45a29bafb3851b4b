// Hostile XML beside normal XML, as time per byte: reading a document of one element with 80,000
// attributes (refused at the attribute limit) beside a document of the same size in ordinary
// elements, and an XPath transform whose expression costs the cube of the document (stopped by the
// operation budget) beside the usual enveloped-signature expression over a large document.
// Then whole verifications (XadesVerify) and a decryption (CryptDecryptXml) of hostile documents,
// each beside the ordinary document it was made from, signed and verified the same way: string
// functions over long texts, descendant steps over nested elements, many XPath Filter 2.0 filters,
// a root with 4,000 namespace declarations, 1,000 "#id" References. Each of those rows names the
// verdict it ended with in its label; a verdict other than the row's expected one fails the row.
// The test PKI comes from $TRV_PKI_DIR, else build/pki or pki (bench_util.h); a platform home of
// its own is made under /tmp. The figure to compare is the time per byte (bytes_per_second, and
// its inverse time_per_byte); nothing here is asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "bench_util.h"
#include "capi/wincrypt.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_xpath_filter.h"
#include "xml_transform_docs.h"

namespace {

const size_t kReadBytes = 870 * 1024;

// The bytes a run went through: bytes_per_second, and its inverse, the time per byte.
void report_bytes(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["time_per_byte"] = benchmark::Counter(
        static_cast<double>(bytes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::string ordinary_document(size_t bytes) {
    std::string text = "<Doc>";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "<Item n=\"" + std::to_string(i) + "\" k=\"v\">payload</Item>\n";
    }
    return text + "</Doc>";
}

std::string many_attributes(size_t bytes) {
    std::string text = "<Doc";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += " a" + std::to_string(i) + "=\"v\"";
    }
    return text + "/>";
}

void read(benchmark::State& state, const std::string& text, bool refused) {
    LoadXMLLibs();
    for (auto _ : state) {
        CXMLDocPtrEx doc;
        HRESULT hr =
            doc.Import(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
        if ((hr == S_OK) == refused) {
            state.SkipWithError("unexpected verdict");
            break;
        }
    }
    report_bytes(state, text.size());
}

void BM_Read_OrdinaryElements(benchmark::State& state) {
    static const std::string text = ordinary_document(kReadBytes);
    read(state, text, false);
}
BENCHMARK(BM_Read_OrdinaryElements)->Unit(benchmark::kMillisecond);

void BM_Read_80000Attributes(benchmark::State& state) {
    static const std::string text = many_attributes(kReadBytes);
    read(state, text, true);
}
BENCHMARK(BM_Read_80000Attributes)->Unit(benchmark::kMillisecond);

// The document with a Transform element of the XPath transform at its end; the transform runs
// over the whole document under one budget, as a verification runs it.
void xpath(benchmark::State& state, const std::string& body, const std::string& expression,
           bool stopped) {
    LoadXMLLibs();
    const std::string text = "<Doc>" + body +
                             "<sig><ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
                             "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><ds:XPath>" +
                             expression + "</ds:XPath></ds:Transform></sig></Doc>";
    CXMLDocPtrEx doc;
    if (doc.Import(ATL::CStringA(text.c_str())) != S_OK) {
        state.SkipWithError("document");
        return;
    }
    xmlNodePtr node = xmlSecFindNode(doc.GetRootElement(), xmlSecNodeTransform, xmlSecDSigNs);
    unsigned long operations = 0;
    for (auto _ : state) {
        CXPathBudget budget(doc.GetHandle());
        xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
        xmlSecTransformPtr t =
            xmlSecTransformCtxNodeRead(ctx, node, xmlSecTransformUsageDSigTransform);
        int rc = t == nullptr || xmlSecTransformCtxSetUri(ctx, BAD_CAST "", node) < 0
                     ? -1
                     : xmlSecTransformCtxExecute(ctx, doc.GetHandle());
        xmlSecTransformCtxDestroy(ctx);
        if ((rc < 0) != stopped || budget.Exceeded() != stopped) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        operations = budget.Spent();
    }
    report_bytes(state, text.size());
    state.counters["operations"] = static_cast<double>(operations);
}

// 64 KB: the canonical form of an XPath transform's output asks the node set about every node, and
// the XML Security Library searches a set of selected nodes from its start (the square of the
// document: 870 KB take half a minute).
void BM_XPath_EnvelopedExpression_OrdinaryDocument(benchmark::State& state) {
    static const std::string body = ordinary_document(64 * 1024);
    xpath(state, body, "not(ancestor-or-self::sig)", false);
}
BENCHMARK(BM_XPath_EnvelopedExpression_OrdinaryDocument)->Unit(benchmark::kMillisecond);

void BM_XPath_CubicExpression_5KB(benchmark::State& state) {
    std::string body;
    while (body.size() < 5 * 1024) {
        body += "<z/>";
    }
    xpath(state, body, "not(//*[//*[name()='none']])", true);
}
BENCHMARK(BM_XPath_CubicExpression_5KB)->Unit(benchmark::kMillisecond);

// ---- whole verifications and a decryption -------------------------------------------------------

using xml_docs::Filters;
using xml_docs::xpath2_transform;
using xml_docs::xpath_transform;

const DWORD kQuota = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
const char kSignerContainer[] = "bench-signer-rsa";
const char kRecipient[] = "kx-gost2012-256";
const char kEnvelopedTransform[] =
    "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/>";
const char kExclusiveTransform[] =
    "<ds:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>";
const char kInclusive[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
// What real enveloped signatures write: the XPath transform, and XPath Filter 2.0.
const char kEnvelopedXPath[] = "not(ancestor-or-self::ds:Signature)";
const char kEnvelopedFilter[] = "here()/ancestor::ds:Signature";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::wstring widen(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// The keys and trust of the verification rows, in the home main() chose: the RSA signer's key,
// the GOST recipient's key and certificate in "My", the RSA root trusted, its intermediate and
// both CRLs in "CA" (nothing is fetched).
bool keys_ready() {
    static const bool ready = [] {
        const std::string pki = trv_bench::pki_dir();
        for (const char* store : {"Root", "CA"}) {
            HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, widen(store).c_str());
            const bool root = std::strcmp(store, "Root") == 0;
            const std::string der = read_file(pki + (root ? "/root-rsa.der" : "/inter-rsa.der"));
            CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, (const BYTE*)der.data(),
                                             (DWORD)der.size(), CERT_STORE_ADD_USE_EXISTING,
                                             nullptr);
            for (const char* crl : {"/root-rsa.crl", "/inter-rsa.crl"}) {
                const std::string c = root ? std::string() : read_file(pki + crl);
                if (!c.empty()) {
                    CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, (const BYTE*)c.data(),
                                             (DWORD)c.size(), CERT_STORE_ADD_USE_EXISTING, nullptr);
                }
            }
            CertCloseStore(h, 0);
        }
        const std::string signerKey = pki + "/signer-rsa.key.pem";
        const std::string recipientKey = pki + "/" + kRecipient + ".key.pem";
        if (!trv_import_pkcs8_container(kSignerContainer, AT_KEYEXCHANGE, signerKey.c_str(),
                                        nullptr, nullptr, 0) ||
            !trv_import_pkcs8_container(kRecipient, AT_KEYEXCHANGE, recipientKey.c_str(), nullptr,
                                        nullptr, 0)) {
            return false;
        }
        const std::string der = read_file(pki + "/" + kRecipient + ".der");
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        (const BYTE*)der.data(), (DWORD)der.size());
        if (c == nullptr) {
            return false;
        }
        std::wstring container = widen(kRecipient);
        CRYPT_KEY_PROV_INFO info{container.data(), nullptr,       PROV_GOST_2012_256, 0, 0,
                                 nullptr,          AT_KEYEXCHANGE};
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
        const bool added =
            CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
            CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(my, 0);
        CertFreeCertificateContext(c);
        return added;
    }();
    return ready;
}

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string()
                                   : text.substr(0, at) + to + text.substr(at + from.size());
}

std::string reference(const std::string& uri, const std::string& transforms) {
    return "<ds:Reference URI='" + uri + "'><ds:Transforms>" + transforms +
           "</ds:Transforms><ds:DigestMethod Algorithm='" + XadesMethods::kDigestSha256 +
           "'/><ds:DigestValue/></ds:Reference>";
}

// An enveloped XML-Signature template (RSA with SHA-256): Doc holds body, then the Signature with
// the References given, its SignedInfo canonicalised by c14n. rootAttributes go on Doc.
std::string enveloped_template(const std::string& body, const std::string& references,
                               const char* c14n, const std::string& rootAttributes = "") {
    return "<Doc" + rootAttributes + ">" + body +
           "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm='" +
           c14n + "'/><ds:SignatureMethod Algorithm='" + XadesMethods::kSignatureRsaSha256 + "'/>" +
           references +
           "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/>"
           "</ds:X509Data></ds:KeyInfo></ds:Signature></Doc>";
}

// The template signed as a plain XML-Signature by the RSA signer; empty when it could not be.
std::string signed_template(const std::string& text) {
    PCCERT_CONTEXT cert = trv_bench::rsa_signer_cert(widen(kSignerContainer).c_str());
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_TEMPLATE | XADES_XMLDSIG;
    para.pSignerCert = cert;
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    // "#id" References name elements outside the Signature.
    XADES_EXTRA_PARA extra{sizeof extra, XADES_FLAG_LENIENT_ID_REFERENCES};
    para.pExtraPara = &extra;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    std::string result;
    if (cert != nullptr &&
        XadesSign(&message, nullptr, FALSE, (const BYTE*)text.data(), (DWORD)text.size(), &out)) {
        result.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    } else {
        std::fprintf(stderr, "XadesSign of a template: error %08lx\n",
                     static_cast<unsigned long>(CSP_GetLastError()));
    }
    if (cert != nullptr) {
        CertFreeCertificateContext(cert);
    }
    return result;
}

// Items of an ordinary document, about `bytes` long.
std::string items(size_t bytes) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "<Item n=\"" + std::to_string(i) + "\" k=\"v\">payload of an item</Item>\n";
    }
    return text;
}

std::string repeated(const std::string& part, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

// The two documents of a row: the ordinary one, which verifies (or decrypts), and the hostile one
// beside it. Where the hostile document is the ordinary one with its expression edited, its
// signature no longer holds, but its references run before the signature value is checked.
struct Pair {
    std::string ordinary;
    std::string hostile;
};

enum class Row {
    Translate42KB,
    Contains18KB,
    Concat100_1MB,
    Nested50,
    Nested100,
    Unions20000_1700KB,
    Decrypt34KB,
    Namespaces4000_100KB,
    IdReferences100,
    IdReferences1000,
};

// An ordinary document signed with the transforms given, and the same signed document with
// `from` replaced by `to`.
Pair edited(const std::string& body, const std::string& transforms, const std::string& from,
            const std::string& to) {
    Pair p;
    p.ordinary = signed_template(enveloped_template(body, reference("", transforms), kExclusive));
    p.hostile = p.ordinary.empty() ? std::string() : replaced(p.ordinary, from, to);
    return p;
}

Pair edited_xpath(const std::string& body, const std::string& expression) {
    return edited(body, xpath_transform(kEnvelopedXPath), std::string(">") + kEnvelopedXPath + "<",
                  ">" + expression + "<");
}

const Filters kEnvelopedFilters = {{"intersect", "/"}, {"subtract", kEnvelopedFilter}};

// The document GOST-encrypted for the recipient, its cipher text read through a CipherReference.
Pair encrypted_pair() {
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(XML_ENCRYPTION_OID_GOST28147_89);
    const std::string der = read_file(trv_bench::pki_dir() + "/" + kRecipient + ".der");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    (const BYTE*)der.data(), (DWORD)der.size());
    const std::string plain = "<Secret>protected text</Secret>";
    PCRYPT_DATA_BLOB out = nullptr;
    std::string encrypted;
    if (c != nullptr &&
        CryptEncryptXml(&para, 1, &c, (const BYTE*)plain.data(), (DWORD)plain.size(), &out)) {
        encrypted.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    }
    if (c != nullptr) {
        CertFreeCertificateContext(c);
    }
    const std::string pad = "<Pad>" + std::string(30000, 'a') + "</Pad>";
    const char select[] = "self::text()[parent::Stash]";
    return {xml_docs::cipher_by_reference(encrypted, select, pad),
            xml_docs::cipher_by_reference(
                encrypted,
                std::string("contains(string(/), concat(substring(string(/), 1, 8000), 'b')) or ") +
                    select,
                pad)};
}

// The size of body that makes an ordinary signed document about as long as the document given
// (the Signature with its certificate is about 2.5 KB).
size_t similar(const std::string& doc) {
    return doc.size() > 2500 ? doc.size() - 2500 : 0;
}

Pair make(Row row) {
    switch (row) {
        case Row::Translate42KB:
            return edited_xpath(
                "<A>" + std::string(20000, 'a') + "</A><B>" + std::string(20000, 'b') + "</B>",
                "string-length(translate(string(/Doc/A), string(/Doc/B), '')) &gt;= 0");
        case Row::Contains18KB:
            return edited_xpath("<A>" + std::string(16000, 'a') + "</A>",
                                "contains(string(/), concat(substring(string(/),1,8000),'b'))");
        case Row::Concat100_1MB:
            return edited("<A>" + std::string(1000000, 'a') + "</A>",
                          xpath2_transform(kEnvelopedFilters), ">/<",
                          ">/Doc[string-length(concat(" + repeated("string(/Doc/A), ", 99) +
                              "string(/Doc/A))) &gt; 0]<");
        case Row::Nested50:
        case Row::Nested100: {
            const int depth = row == Row::Nested50 ? 50 : 100;
            return edited(repeated("<e>", depth) + repeated("</e>", depth),
                          xpath2_transform(kEnvelopedFilters), ">/<", ">//*//*//*//*//*<");
        }
        case Row::Unions20000_1700KB: {
            // The filters make half of the hostile document; the ordinary one is items alone.
            const std::string subtract = std::string(">") + kEnvelopedFilter + "</f:XPath>";
            Pair p = edited(items(880 * 1024), xpath2_transform(kEnvelopedFilters), subtract,
                            subtract + repeated("<f:XPath Filter='union'>here()</f:XPath>", 20000));
            p.ordinary = signed_template(
                enveloped_template(items(similar(p.hostile)),
                                   reference("", xpath2_transform(kEnvelopedFilters)), kExclusive));
            return p;
        }
        case Row::Decrypt34KB:
            return encrypted_pair();
        case Row::Namespaces4000_100KB: {
            // Inclusive canonical forms render every namespace in scope at each element.
            std::string declarations;
            for (int i = 0; i < 4000; ++i) {
                declarations +=
                    " xmlns:p" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
            }
            std::string children;
            for (int i = 0; i < 200; ++i) {
                const std::string p = "p" + std::to_string(i);
                children += "<" + p + ":Child>" + std::to_string(i) + "</" + p + ":Child>";
            }
            const std::string refs =
                reference("", std::string(kEnvelopedTransform) + "<ds:Transform Algorithm='" +
                                  kInclusive + "'/>");
            const std::string hostile =
                signed_template(enveloped_template(children, refs, kInclusive, declarations));
            return {signed_template(enveloped_template(items(similar(hostile)), refs, kInclusive)),
                    hostile};
        }
        case Row::IdReferences100:
        case Row::IdReferences1000: {
            const int count = row == Row::IdReferences100 ? 100 : 1000;
            std::string body;
            std::string refs;
            for (int i = 0; i < count; ++i) {
                const std::string id = "d" + std::to_string(i);
                body += "<Data Id=\"" + id + "\"><Value>" + std::to_string(i) +
                        " payload of the referenced element</Value></Data>\n";
                refs += reference("#" + id, kExclusiveTransform);
            }
            const std::string hostile = signed_template(enveloped_template(body, refs, kExclusive));
            const std::string one =
                reference("", std::string(kEnvelopedTransform) + kExclusiveTransform);
            return {signed_template(enveloped_template(items(similar(hostile)), one, kExclusive)),
                    hostile};
        }
    }
    return {};
}

const Pair& documents(Row row) {
    static std::map<Row, Pair> made;
    auto at = made.find(row);
    return at != made.end() ? at->second : made.emplace(row, make(row)).first->second;
}

struct Verdict {
    bool ok = false;
    DWORD error = 0;
    DWORD status = ~0u;
};

std::string named(const Verdict& v) {
    char hex[16];
    if (v.ok) {
        if (v.status == 0) {
            return "valid";
        }
        std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(v.status));
        return std::string("status 0x") + hex;
    }
    if (v.error == kQuota) {
        return "ERROR_NOT_ENOUGH_QUOTA";
    }
    if (v.error == static_cast<DWORD>(NTE_BAD_SIGNATURE)) {
        return "NTE_BAD_SIGNATURE";
    }
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(v.error));
    return std::string("0x") + hex;
}

Verdict verify(const std::string& doc) {
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    Verdict v;
    CSP_SetLastError(0);
    v.ok = XadesVerify(&message, nullptr, (const BYTE*)doc.data(), (DWORD)doc.size(), &info);
    v.error = v.ok ? 0 : CSP_GetLastError();
    if (info != nullptr) {
        if (info->cVerificationInfo == 1) {
            v.status = info->rgVerificationInfo[0].dwStatus;
        }
        XadesFreeVerificationInfoArray(info);
    }
    return v;
}

Verdict decrypt(const std::string& doc) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    PCRYPT_DATA_BLOB out = nullptr;
    Verdict v;
    CSP_SetLastError(0);
    v.ok = CryptDecryptXml(&para, (const BYTE*)doc.data(), (DWORD)doc.size(), &out);
    v.error = v.ok ? 0 : CSP_GetLastError();
    v.status = v.ok && out != nullptr ? 0 : ~0u;
    if (out != nullptr) {
        XadesFreeBlob(out);
    }
    return v;
}

// One document of a row verified (or decrypted) per iteration; the label names the verdict, the
// counters its time per byte and the XPath operations the budget counted.
void verdict_row(benchmark::State& state, Row row, bool hostile, const char* expected) {
    if (!keys_ready()) {
        state.SkipWithError("set-up failed (test PKI in TRV_PKI_DIR)");
        return;
    }
    const Pair& pair = documents(row);
    const std::string& doc = hostile ? pair.hostile : pair.ordinary;
    if (doc.empty()) {
        state.SkipWithError("the document could not be made");
        return;
    }
    static std::string failure;
    std::string verdict;
    unsigned long operations = 0;
    for (auto _ : state) {
        CXPathBudget outer;
        verdict = named(row == Row::Decrypt34KB ? decrypt(doc) : verify(doc));
        operations = outer.Spent();
        if (verdict != expected) {
            break;
        }
    }
    if (verdict != expected) {
        failure = "verdict " + verdict + ", expected " + expected;
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetLabel("verdict " + verdict);
    report_bytes(state, doc.size());
    state.counters["operations"] = static_cast<double>(operations);
}

#define TRV_VERDICT_ROWS(row, hostileVerdict)                                     \
    BENCHMARK_CAPTURE(verdict_row, row##_Ordinary, Row::row, false, "valid")      \
        ->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(verdict_row, row##_Hostile, Row::row, true, hostileVerdict) \
        ->Unit(benchmark::kMillisecond)

TRV_VERDICT_ROWS(Translate42KB, "ERROR_NOT_ENOUGH_QUOTA");
TRV_VERDICT_ROWS(Contains18KB, "ERROR_NOT_ENOUGH_QUOTA");
TRV_VERDICT_ROWS(Concat100_1MB, "ERROR_NOT_ENOUGH_QUOTA");
// Descendant steps are counted (steps times the square of the depth): over 50 or 100 nested
// elements the path stays within the budget, and the edited signature fails at its digest.
TRV_VERDICT_ROWS(Nested50, "NTE_BAD_SIGNATURE");
TRV_VERDICT_ROWS(Nested100, "NTE_BAD_SIGNATURE");
TRV_VERDICT_ROWS(Decrypt34KB, "ERROR_NOT_ENOUGH_QUOTA");
TRV_VERDICT_ROWS(Unions20000_1700KB, "ERROR_NOT_ENOUGH_QUOTA");
// Documents that are not forged, only heavy: both verify.
TRV_VERDICT_ROWS(Namespaces4000_100KB, "valid");
TRV_VERDICT_ROWS(IdReferences100, "valid");
TRV_VERDICT_ROWS(IdReferences1000, "valid");

// A small AES document for a recipient who is not here, refused when its key is looked for: the
// usual end of a decryption of a document not meant for this host, and of most fuzzed ones.
void BM_Decrypt_RefusedAes330B(benchmark::State& state) {
    const std::string doc =
        "<EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#'>"
        "<EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#aes128-cbc'/>"
        "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'><KeyName>nobody</KeyName></KeyInfo>"
        "<CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</CipherValue>"
        "</CipherData></EncryptedData>";
    const char expected[] = "0x800705ba";
    std::string verdict;
    for (auto _ : state) {
        verdict = named(decrypt(doc));
        if (verdict != expected) {
            break;
        }
    }
    if (verdict != expected) {
        static std::string failure;
        failure = "verdict " + verdict + ", expected " + expected;
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetLabel("verdict " + verdict);
    report_bytes(state, doc.size());
}
BENCHMARK(BM_Decrypt_RefusedAes330B)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A platform home of this run's own for the verification rows' keys and trust.
    char home[] = "/tmp/trv-bench-xml-hostile-XXXXXX";
    static std::string dir;
    if (mkdtemp(home) != nullptr) {
        dir = home;
        std::atexit([] { std::filesystem::remove_all(dir); });
        setenv("TROVANE_HOME", (dir + "/home").c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    return trv_bench::run_benchmarks();
}
