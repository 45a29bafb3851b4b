// Hostile XML beside normal XML, as time per byte: reading a document of one element with 80,000
// attributes (refused at the attribute limit) beside a document of the same size in ordinary
// elements, and an XPath transform whose expression costs the cube of the document (stopped by the
// operation budget) beside the usual enveloped-signature expression over a large document.
// Then whole verifications (XadesVerify) and a decryption (CryptDecryptXml) of hostile documents,
// each beside the ordinary document it was made from, signed and verified the same way: string
// functions over long texts, descendant steps over nested elements, many XPath Filter 2.0 filters,
// a root with 4,000 namespace declarations, 1,000 "#id" References. Each of those rows names the
// verdict it ended with in its label; a verdict other than the row's expected one fails the row.
// Last, the costly shapes (size_row) each at about 100 KB and 400 KB beside a genuine XAdES-BES of
// 400 KB verified in the same run, as CPU per KB and as a multiple of that verification.
// The test PKI comes from $TRV_PKI_DIR, else build/pki or pki (bench_util.h); a platform home of
// its own is made under /tmp. The figure to compare is the time per byte (bytes_per_second, and
// its inverse time_per_byte); nothing here is asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

// The document signed by the RSA signer in the form given; empty when it could not be.
std::string signed_as(const std::string& text, DWORD type) {
    PCCERT_CONTEXT cert = trv_bench::rsa_signer_cert(widen(kSignerContainer).c_str());
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = type;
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
        std::fprintf(stderr, "XadesSign: error %08lx\n",
                     static_cast<unsigned long>(CSP_GetLastError()));
    }
    if (cert != nullptr) {
        CertFreeCertificateContext(cert);
    }
    return result;
}

// The template signed as a plain XML-Signature by the RSA signer; empty when it could not be.
std::string signed_template(const std::string& text) {
    return signed_as(text, XML_XADES_SIGNATURE_TYPE_TEMPLATE | XADES_XMLDSIG);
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

// The plain text GOST-encrypted for the recipient by CryptEncryptXml; empty when it could not be.
std::string encrypted_for_recipient(const std::string& plain) {
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(XML_ENCRYPTION_OID_GOST28147_89);
    const std::string der = read_file(trv_bench::pki_dir() + "/" + kRecipient + ".der");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    (const BYTE*)der.data(), (DWORD)der.size());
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
    return encrypted;
}

// The document GOST-encrypted for the recipient, its cipher text read through a CipherReference.
Pair encrypted_pair() {
    const std::string encrypted = encrypted_for_recipient("<Secret>protected text</Secret>");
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

Verdict verify(const std::string& doc, DWORD type = 0) {
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = type;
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

// ---- every shape at about 100 KB and 400 KB, beside a genuine XAdES-BES ------------------------
// Work that grows faster than the document shows as a larger CPU per KB at 400 KB than at 100 KB
// (per_KB_vs_100KB), and each row's CPU is set beside that of verifying a genuine 400 KB
// XAdES-BES in the same run (vs_bes400). "Genuine" documents are signed (or encrypted) whole and
// must not be called forged; "edited" ones are an ordinary signed document with its hostile part
// put in after signing, so their references run and their digest, if reached, fails.

enum class Shape {
    XadesBes,            // genuine XAdES-BES of ordinary elements: the reference
    XPathBase64Verify,   // genuine: XPath selecting many text nodes, then Base64
    XPathBase64Decrypt,  // genuine: cipher text in many text nodes, CipherReference XPath, Base64
    XPathCanonicalDecrypt,  // CipherReference with XPath alone over many text nodes
    XPathUnion,             // edited: a union of two big node sets for every node
    XPathCompare,           // edited: an equality of two big node sets for every node
    DtdNamespaces,          // edited: namespace declarations a DTD defaults on every element
    FlatEnveloped,          // genuine: siblings only, the enveloped XPath transform
    FlatTransform,          // genuine: the same siblings, the enveloped-signature transform
    Transforms600,          // edited: 600 inclusive canonicalisations in one Reference
    RefusedAes,             // AES-128 EncryptedData for a key that is not here
    StepMerge,              // edited: descendants of nested elements found from each ancestor
};

const char kBase64Transform[] =
    "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>";
const char kInclusiveTransform[] =
    "<ds:Transform Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>";

struct SizedDoc {
    std::string text;
    bool decrypt = false;
    bool genuine = false;
};

// Base64 text cut into text nodes of four characters, each followed by an empty element: the most
// text nodes for the bytes.
std::string cut_text(const std::string& base64) {
    std::string text;
    std::string quad;
    for (char c : base64) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            continue;
        }
        quad += c;
        if (quad.size() == 4) {
            text += quad + "<i/>";
            quad.clear();
        }
    }
    return text + quad;
}

// text with the content of its first element `name` replaced by content.
std::string with_content(const std::string& text, const std::string& name,
                         const std::string& content) {
    const size_t open = text.find("<" + name + ">");
    const size_t close = text.find("</" + name + ">");
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : text.substr(0, open + name.size() + 2) + content + text.substr(close);
}

std::string inserted_before(const std::string& text, const std::string& at,
                            const std::string& part) {
    const size_t where = text.find(at);
    return where == std::string::npos ? std::string()
                                      : text.substr(0, where) + part + text.substr(where);
}

// The shape at about `bytes`: the parts that grow are sized from what the rest takes.
SizedDoc make_sized(Shape shape, size_t bytes) {
    const size_t room = bytes > 6000 ? bytes - 6000 : 0;  // what a signature or envelope leaves
    SizedDoc d;
    switch (shape) {
        case Shape::XadesBes:
            d.text = signed_as("<Doc>" + items(room) + "</Doc>",
                               XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_BES);
            d.genuine = true;
            break;
        case Shape::XPathBase64Verify:
            d.text = signed_template(enveloped_template(
                "<Data>" + cut_text(repeated("QUJD", static_cast<int>(room / 8))) + "</Data>",
                reference("", xpath_transform("self::text()[parent::Data]") + kBase64Transform),
                kExclusive));
            d.genuine = true;
            break;
        case Shape::XPathBase64Decrypt: {
            // Three octets of plain text become eight octets of the document.
            const std::string encrypted =
                encrypted_for_recipient("<Secret>" + items(room * 3 / 8) + "</Secret>");
            const std::string doc =
                xml_docs::cipher_by_reference(encrypted, "self::text()[parent::Stash]");
            const size_t open = doc.find("<Stash>");
            const size_t close = doc.find("</Stash>");
            if (open != std::string::npos && close != std::string::npos) {
                d.text =
                    with_content(doc, "Stash", cut_text(doc.substr(open + 7, close - open - 7)));
            }
            d.decrypt = true;
            d.genuine = true;
            break;
        }
        case Shape::XPathCanonicalDecrypt: {
            // Without Base64 after it, the XPath transform's node set is canonicalised to give the
            // cipher octets: the text of the selected nodes, which does not decrypt.
            const std::string doc = xml_docs::cipher_by_reference(
                encrypted_for_recipient("<Secret>protected text</Secret>"),
                "self::text()[parent::Stash]");
            const std::string stock =
                replaced(doc,
                         std::string("<ds:Transform xmlns:ds='") + xml_docs::kDs +
                             "' Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>",
                         "");
            d.text = with_content(stock, "Stash",
                                  cut_text(repeated("QUJD", static_cast<int>(room / 8))));
            d.decrypt = true;
            break;
        }
        case Shape::XPathUnion:
        case Shape::XPathCompare: {
            // The same selection as the enveloped expression once the set expression is done.
            const std::string body = repeated("<a>1</a><b>2</b>", static_cast<int>(room / 16));
            d.text = edited_xpath(body, shape == Shape::XPathUnion
                                            ? "count(//a | //b) &gt; 0 and "
                                              "not(ancestor-or-self::ds:Signature)"
                                            : "(//a = //b) or not(ancestor-or-self::ds:Signature)")
                         .hostile;
            break;
        }
        case Shape::DtdNamespaces: {
            // Half the octets declare, half are elements that get every declaration: the product
            // is the square of the document.
            std::string declarations;
            for (int i = 0; declarations.size() < room / 2; ++i) {
                const std::string n = std::to_string(i);
                declarations += " xmlns:p" + n + " CDATA 'urn:" + n + "'";
            }
            const std::string refs =
                reference("", std::string(kEnvelopedTransform) + kInclusiveTransform);
            d.text = inserted_before(
                signed_template(enveloped_template(repeated("<e/>", static_cast<int>(room / 8)),
                                                   refs, kInclusive)),
                "<Doc", "<!DOCTYPE Doc [<!ATTLIST e" + declarations + ">]>\n");
            break;
        }
        case Shape::FlatEnveloped:
            d.text = signed_template(
                enveloped_template(repeated("<i/>", static_cast<int>(room / 4)),
                                   reference("", xpath_transform(kEnvelopedXPath)), kExclusive));
            d.genuine = true;
            break;
        case Shape::FlatTransform:
            d.text = signed_template(enveloped_template(
                repeated("<i/>", static_cast<int>(room / 4)),
                reference("", std::string(kEnvelopedTransform) + kExclusiveTransform), kExclusive));
            d.genuine = true;
            break;
        case Shape::Transforms600: {
            const std::string more = repeated(kInclusiveTransform, 599);
            d.text = inserted_before(
                signed_template(enveloped_template(
                    items(room > more.size() ? room - more.size() : 0),
                    reference("", std::string(kEnvelopedTransform) + kInclusiveTransform),
                    kInclusive)),
                "</ds:Transforms>", more);
            break;
        }
        case Shape::StepMerge: {
            // Chains of 16 nested elements; the descendant step runs once, from every element.
            const std::string chain = repeated("<a>", 16) + repeated("</a>", 16);
            d.text = edited_xpath(repeated(chain, static_cast<int>(room / chain.size())),
                                  "not(ancestor-or-self::ds:Signature) and "
                                  "(not(self::Doc) or count(//a/descendant::a) &gt; 0)")
                         .hostile;
            break;
        }
        case Shape::RefusedAes:
            d.text =
                "<EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#'>"
                "<EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#aes128-cbc'/>"
                "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'><KeyName>nobody</KeyName>"
                "</KeyInfo><CipherData><CipherValue>" +
                std::string(bytes - 330, 'A') + "</CipherValue></CipherData></EncryptedData>";
            d.decrypt = true;
            break;
    }
    return d;
}

const SizedDoc& sized(Shape shape, int kb) {
    static std::map<std::pair<Shape, int>, SizedDoc> made;
    const auto key = std::make_pair(shape, kb);
    auto at = made.find(key);
    return at != made.end() ? at->second
                            : made.emplace(key, make_sized(shape, kb * size_t(1024))).first->second;
}

// "verified" (or "decrypted"), or "refused" with the error or the signature's status.
std::string outcome(const Verdict& v, bool decrypt) {
    if (v.ok && v.status == 0) {
        return decrypt ? "decrypted" : "verified";
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(v.ok ? v.status : v.error));
    const std::string name = named(v);
    return std::string(v.ok ? "refused, status 0x" : "refused 0x") + hex +
           (name[0] == '0' || v.ok ? "" : " " + name);
}

Verdict run(const SizedDoc& d, Shape shape) {
    return d.decrypt ? decrypt(d.text) : verify(d.text, shape == Shape::XadesBes ? XADES_BES : 0);
}

// CPU seconds of one run of a row of this process: the genuine 400 KB XAdES-BES (measured here
// when its row did not run before), and the 100 KB rows' CPU per KB.
double& bes400_cpu() {
    static double cpu = 0;
    return cpu;
}

std::map<Shape, double>& per_kb_at_100() {
    static std::map<Shape, double> figures;
    return figures;
}

double reference_cpu() {
    if (bes400_cpu() == 0) {
        const SizedDoc& d = sized(Shape::XadesBes, 400);
        double best = 0;
        for (int i = 0; i < 5; ++i) {
            const double before = trv_bench::cpu_seconds(RUSAGE_SELF);
            if (!d.text.empty() && outcome(run(d, Shape::XadesBes), false) == "verified") {
                const double cpu = trv_bench::cpu_seconds(RUSAGE_SELF) - before;
                best = best == 0 || cpu < best ? cpu : best;
            }
        }
        bes400_cpu() = best;
    }
    return bes400_cpu();
}

// The verdict a row may not end with: a genuine document called forged, a document the row is
// about verifying not verified, the AES document decrypted.
bool wrong(Shape shape, const SizedDoc& d, const Verdict& v, const std::string& outcome) {
    if (shape == Shape::XadesBes || shape == Shape::FlatEnveloped ||
        shape == Shape::FlatTransform) {
        return outcome != "verified";
    }
    if (shape == Shape::RefusedAes) {
        return v.ok || v.error != static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_XMLDSIG_ERROR));
    }
    return d.genuine &&
           ((v.ok && v.status != 0) || (!v.ok && v.error == static_cast<DWORD>(NTE_BAD_SIGNATURE)));
}

// One document of the shape at `kb` KB verified (or decrypted) per iteration; the label says
// whether it was verified or refused, and with which error.
void size_row(benchmark::State& state, Shape shape, int kb) {
    if (!keys_ready()) {
        state.SkipWithError("set-up failed (test PKI in TRV_PKI_DIR)");
        return;
    }
    const SizedDoc& d = sized(shape, kb);
    if (d.text.empty()) {
        state.SkipWithError("the document could not be made");
        return;
    }
    Verdict v;
    unsigned long operations = 0;
    const double before = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        CXPathBudget outer;
        v = run(d, shape);
        operations = outer.Spent();
    }
    const double cpu =
        (trv_bench::cpu_seconds(RUSAGE_SELF) - before) / static_cast<double>(state.iterations());
    const std::string said = outcome(v, d.decrypt);
    if (wrong(shape, d, v, said)) {
        static std::string failure;
        failure = "wrong verdict: " + said;
        state.SkipWithError(failure.c_str());
        return;
    }
    const double kbytes = static_cast<double>(d.text.size()) / 1024.0;
    if (shape == Shape::XadesBes && kb == 400) {
        bes400_cpu() = cpu;
    }
    if (kb == 100) {
        per_kb_at_100()[shape] = cpu / kbytes;
    } else if (per_kb_at_100().count(shape) != 0) {
        state.counters["per_KB_vs_100KB"] = cpu / kbytes / per_kb_at_100()[shape];
    }
    state.SetLabel(said);
    report_bytes(state, d.text.size());
    state.counters["operations"] = static_cast<double>(operations);
    state.counters["cpu_us_per_KB"] = cpu / kbytes * 1e6;
    state.counters["vs_bes400"] = reference_cpu() > 0 ? cpu / reference_cpu() : 0;
}

#define TRV_SIZE_ROWS(shape)                                                                      \
    BENCHMARK_CAPTURE(size_row, shape##_100KB, Shape::shape, 100)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(size_row, shape##_400KB, Shape::shape, 400)->Unit(benchmark::kMillisecond)

TRV_SIZE_ROWS(XadesBes);
TRV_SIZE_ROWS(XPathBase64Verify);
TRV_SIZE_ROWS(XPathBase64Decrypt);
TRV_SIZE_ROWS(XPathCanonicalDecrypt);
TRV_SIZE_ROWS(XPathUnion);
TRV_SIZE_ROWS(XPathCompare);
TRV_SIZE_ROWS(DtdNamespaces);
TRV_SIZE_ROWS(FlatEnveloped);
TRV_SIZE_ROWS(FlatTransform);
TRV_SIZE_ROWS(Transforms600);
TRV_SIZE_ROWS(RefusedAes);
TRV_SIZE_ROWS(StepMerge);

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
    // A document that grows in memory without bound (namespaces a DTD gives every element) ends
    // in a failed allocation at 8 GiB instead of taking a shared machine's memory.
    const rlim_t limit = rlim_t(8) << 30;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 &&
        (space.rlim_cur == RLIM_INFINITY || space.rlim_cur > limit)) {
        space.rlim_cur = limit;
        setrlimit(RLIMIT_AS, &space);
    }
    benchmark::Initialize(&argc, argv);
    return trv_bench::run_benchmarks();
}
