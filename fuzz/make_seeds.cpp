// Makes the seeds of the verification fuzz targets with the library and the test PKI, against the
// local time-stamp, OCSP and CRL services (fuzz/make_corpus.sh starts them and sets the platform
// home): CAdES-BES, -T, -X Long Type 1 and -A of a GOST R 34.10-2012-256 signer (attached) and an
// RSA signer (detached over "content"), each also countersigned by the other; XAdES-BES, -T and
// -X Long Type 1 of both, enveloped, and -X Long Type 1 enveloping. The BES signatures and the
// enveloped XAdES-X Long Type 1 documents go to <out>/home as the bases of the unsigned-part
// targets, whose seeds are the unsigned parts cut out of the enhanced signatures. Beside them,
// XML-Signatures of the RSA signer whose reference runs an XPath, an XPath Filter 2.0 or a Base64
// transform (signed templates; no service needed), for the XML targets.
//
// Usage: make_seeds <pki-dir> <tsa-gost-url> <tsa-rsa-url> <out-dir>
//        make_seeds --transforms <pki-dir> <out-dir>   (the transform seeds alone)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cms_splice.h"
#include "trovane_cades.h"
#include "trovane_xades.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Certificate calls and message calls share this value: the X.509 flag covers the former, the PKCS
// #7 flag the latter.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The array includes the terminating zero, so its users sign sizeof kContent - 1 = 7 bytes.
const char kContent[] = "content";

// Reads the last error while printing, so call it straight after the failing call, before anything
// that could overwrite the code. It ends the process with status 1 through std::exit, which does
// not unwind: callers release nothing first and may treat the code after it as success.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "make_seeds: %s failed: 0x%08x\n", what.c_str(),
                 (unsigned)CSP_GetLastError());
    std::exit(1);
}

// A path that cannot be opened gives an empty vector and no error here; callers see it in the
// result of the call that parses the bytes.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces an existing file but creates no directories, so the output tree must be there
// beforehand. A failed open leaves the stream in a failed state, the write then does nothing, and
// the one test after it catches both cases.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    if (!f.good()) {
        die("writing " + path);
    }
}

// Takes over a blob returned by a CAdES call: the bytes are copied before the blob is freed, so
// the caller must not touch the pointer afterwards. XAdES results have their own free function and
// do not go through here.
Bytes take(PCRYPT_DATA_BLOB blob) {
    Bytes out(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    return out;
}

// One signing identity. The name is both the stem of its files in the PKI directory and the name
// of its key container. Parameter structures borrow pointers from tsa and cert, so a Signer must
// outlive each call made with it; main frees cert.
struct Signer {
    const char* name;
    // Also decides the XML algorithms: xades() treats a type other than PROV_GOST_2012_256 as RSA.
    DWORD provType;
    // Null selects the default provider of provType.
    const wchar_t* provName;
    const char* hashOid;
    std::wstring tsa;
    PCCERT_CONTEXT cert = nullptr;
};

// Imports the private key into a container, then ties the certificate to that container, so that
// later calls given just the certificate can find the key. The pki argument must end in a slash,
// as the paths are plain concatenations.
void load(Signer& s, const std::string& pki) {
    std::string key = pki + s.name + ".key.pem";
    if (!trv_import_pkcs8_container(s.name, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr, 0)) {
        die(std::string("importing ") + s.name);
    }
    Bytes der = read_file(pki + s.name + ".der");
    s.cert = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    if (s.cert == nullptr) {
        die(std::string("reading ") + s.name);
    }
    std::string n = s.name;
    // Widens byte by byte, which is right for ASCII names such as the two used here.
    std::wstring container(n.begin(), n.end());
    // The container name, provider type and AT_KEYEXCHANGE must agree with the import above, or
    // the certificate would point at a key that is not there.
    CRYPT_KEY_PROV_INFO info{
        &container[0], const_cast<LPWSTR>(s.provName), s.provType, 0, 0, nullptr, AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(s.cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        die("linking the key");
    }
}

// Puts a CA certificate into a system store of the current user: main passes "Root" for the trust
// anchors and "CA" for the intermediates, from which chains are built.
void trust(const std::string& pki, const wchar_t* store, const char* name) {
    Bytes der = read_file(pki + name + ".der");
    HCERTSTORE h =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    // CERT_STORE_ADD_USE_EXISTING lets the program run again over the same stores: a certificate
    // already present counts as success and is not duplicated.
    if (h == nullptr || !CertAddEncodedCertificateToStore(h, kEnc, der.data(), (DWORD)der.size(),
                                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        die(std::string("adding ") + name);
    }
    CertCloseStore(h, 0);
}

// Clears the structure before setting its size, so unset fields are zero. The address is borrowed
// from s.tsa, not copied, so the signer must stay unchanged while the structure is in use.
void set_service(const Signer& s, CADES_SERVICE_CONNECTION_PARA& service) {
    service = CADES_SERVICE_CONNECTION_PARA{};
    service.dwSize = sizeof service;
    service.wszUri = s.tsa.c_str();
}

// The result points at the caller's service structure, which is why that is a parameter and not a
// local here: the caller must keep it alive until the library call returns.
CADES_SIGN_PARA cades_para(Signer& s, DWORD form, CADES_SERVICE_CONNECTION_PARA& service) {
    set_service(s, service);
    CADES_SIGN_PARA p{};
    p.dwSize = sizeof p;
    p.dwCadesType = form;
    p.pSignerCert = s.cert;
    p.pTspConnectionPara = &service;
    return p;
}

// Signs kContent as CAdES-BES. The same content goes in for both kinds; with detached set, the
// message leaves it out and a verifier has to supply it.
Bytes sign_bes(Signer& s, bool detached) {
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEnc;
    sign.pSigningCert = s.cert;
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(s.hashOid);
    // The message carries the signer's own certificate and no others, so the rest of the chain has
    // to come from elsewhere, such as the stores filled by trust().
    PCCERT_CONTEXT certs[1] = {s.cert};
    sign.cMsgCert = 1;
    sign.rgpMsgCert = certs;
    CADES_SERVICE_CONNECTION_PARA service;
    CADES_SIGN_PARA cades = cades_para(s, CADES_BES, service);
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    const BYTE* pieces[1] = {reinterpret_cast<const BYTE*>(kContent)};
    DWORD sizes[1] = {sizeof kContent - 1};
    PCRYPT_DATA_BLOB out = nullptr;
    if (!CadesSignMessage(&para, detached, 1, pieces, sizes, &out)) {
        die("CadesSignMessage");
    }
    return take(out);
}

// Returns a new message of the requested form and leaves msg as it was, so several forms can be
// grown from one BES. Signature 0 is the one enhanced, which suffices because sign_bes makes a
// single signer.
Bytes enhance(Signer& s, const Bytes& msg, DWORD form) {
    CADES_SERVICE_CONNECTION_PARA service;
    CADES_SIGN_PARA cades = cades_para(s, form, service);
    CADES_ENHANCE_MESSAGE_PARA para{sizeof para, kEnc, &cades};
    PCRYPT_DATA_BLOB out = nullptr;
    if (!CadesEnhanceMessage(&para, 0, msg.data(), (DWORD)msg.size(), &out)) {
        die("CadesEnhanceMessage");
    }
    return take(out);
}

// Signer 0 countersigned as CAdES-T by `by`.
Bytes countersign(const Bytes& msg, Signer& by) {
    // The message is opened without the detached flag or any content even for the detached
    // variant: a countersignature covers the signer's signature value, not the content.
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    if (m == nullptr || !CryptMsgUpdate(m, msg.data(), (DWORD)msg.size(), TRUE)) {
        die("decoding for the countersignature");
    }
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = by.cert->pCertInfo;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    // Set by the acquiring call: it tells whether the provider handle has to be released here.
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(by.cert, 0, nullptr, &prov, &spec, &callerFree)) {
        die("the countersigner's key");
    }
    signer.hCryptProv = prov;
    signer.dwKeySpec = spec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(by.hashOid);
    CADES_SERVICE_CONNECTION_PARA service;
    CADES_SIGN_PARA cades = cades_para(by, CADES_T, service);
    CADES_COSIGN_PARA cosign{sizeof cosign, &signer, &cades};
    if (!CadesMsgCountersign(m, 0, 1, &cosign)) {
        die("CadesMsgCountersign");
    }
    // The first call asks for the size, the second fills the buffer. The size is asked for after
    // countersigning because the new attribute makes the message longer.
    DWORD cb = 0;
    if (!CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb)) {
        die("encoding the countersigned message");
    }
    Bytes out(cb);
    if (!CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &cb)) {
        die("encoding the countersigned message");
    }
    // The second call stores the number of bytes really written, which may be less than the size
    // first reported.
    out.resize(cb);
    CryptMsgClose(m);
    // The provider is released after the message that was signed with it is closed, and just when
    // the handle was handed over to the caller.
    if (callerFree) {
        CryptReleaseContext(prov, 0);
    }
    return out;
}

// The content of signer 0's unsigned attributes after a selector byte.
Bytes unsigned_seed(uint8_t selector, const Bytes& msg) {
    fuzz::SignerPath path;
    if (!fuzz::find_first_signer(msg, path)) {
        die("finding the signer");
    }
    fuzz::Element attrs;
    Bytes out(1, selector);
    // An empty range means there are no unsigned attributes; the test comes first so that no
    // element is read from it. In that case, or when the element cannot be read, the seed is the
    // selector byte alone.
    if (path.from != path.to && fuzz::read_element(msg, path.from, path.to, attrs)) {
        // Starts at the content, so the element's own tag and length bytes are left out.
        out.insert(out.end(), msg.begin() + attrs.content(), msg.begin() + attrs.end());
    }
    return out;
}

// Signs a small fixed document in one step, with the packaging and the XAdES form combined in
// type. Each call makes a fresh signature, so two results for one signer are unrelated, unlike the
// CAdES forms grown by enhance().
Bytes xades(Signer& s, DWORD type) {
    const bool rsa = s.provType != PROV_GOST_2012_256;
    CADES_SERVICE_CONNECTION_PARA service;
    set_service(s, service);
    XADES_SIGN_PARA p{};
    p.dwSize = sizeof p;
    p.dwSignatureType = type;
    p.pSignerCert = s.cert;
    // RSA names its digest and signature algorithms; for the GOST signer both are null and no
    // algorithm is named.
    p.szDigestMethod = rsa ? "http://www.w3.org/2001/04/xmlenc#sha256" : nullptr;
    p.szSignatureMethod = rsa ? "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256" : nullptr;
    p.pTspConnectionPara = &service;
    XADES_SIGN_MESSAGE_PARA para{sizeof para, &p};
    const char doc[] = "<doc><data Id=\"data\">content</data></doc>";
    PCRYPT_DATA_BLOB out = nullptr;
    if (!XadesSign(&para, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc), sizeof doc - 1,
                   &out)) {
        die("XadesSign");
    }
    Bytes bytes(out->pbData, out->pbData + out->cbData);
    XadesFreeBlob(out);
    return bytes;
}

// The UnsignedProperties element of a document after a selector byte.
Bytes xades_unsigned_seed(uint8_t selector, const Bytes& doc) {
    std::string text(doc.begin(), doc.end());
    const std::string name = "UnsignedProperties";
    // The first match lies in the start tag and the last in the end tag. The nested
    // UnsignedSignatureProperties does not contain this name, so it cannot match.
    size_t first = text.find(name), last = text.rfind(name);
    if (first == std::string::npos) {
        die("finding the UnsignedProperties");
    }
    // Searching back for '<' and forward for '>' takes in any namespace prefix. In
    // "<a><x:UnsignedProperties>" the name is found at 6 and start becomes 3. A document with two
    // such elements would give one cut spanning both.
    size_t start = text.rfind('<', first), end = text.find('>', last);
    Bytes out(1, selector);
    out.insert(out.end(), doc.begin() + start, doc.begin() + end + 1);
    return out;
}

// An enveloping XML-Signature template whose one Reference selects its Object through the
// transforms.
std::string enveloping_template(const std::string& transforms, const std::string& object) {
    // The empty DigestValue, SignatureValue and X509Certificate are places for the signing call to
    // fill. Both arguments are pasted in unescaped, so they must be well-formed XML already. The
    // Reference's '#obj' has to match the Id of the Object.
    return "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>"
           "<ds:SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>"
           "<ds:Reference URI='#obj'><ds:Transforms>" +
           transforms +
           "</ds:Transforms><ds:DigestMethod "
           "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><ds:DigestValue/>"
           "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data>"
           "<ds:X509Certificate/></ds:X509Data></ds:KeyInfo><ds:Object Id='obj'>" +
           object + "</ds:Object></ds:Signature>";
}

// Signs in place the template found in doc. The algorithm names repeat those written by
// enveloping_template and must change together with them. No time-stamp connection is set, as a
// plain XML-Signature needs none.
Bytes sign_template(Signer& s, const std::string& doc) {
    XADES_SIGN_PARA p{};
    p.dwSize = sizeof p;
    p.dwSignatureType = XML_XADES_SIGNATURE_TYPE_TEMPLATE | XADES_XMLDSIG;
    p.pSignerCert = s.cert;
    p.szDigestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
    p.szSignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    XADES_SIGN_MESSAGE_PARA para{sizeof para, &p};
    PCRYPT_DATA_BLOB out = nullptr;
    if (!XadesSign(&para, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                   static_cast<DWORD>(doc.size()), &out)) {
        die("XadesSign of a template");
    }
    Bytes bytes(out->pbData, out->pbData + out->cbData);
    XadesFreeBlob(out);
    return bytes;
}

// Signatures whose reference runs each XPath-based transform and the Base64 transform, written
// for the XAdES verification and the XML layer targets.
void transform_seeds(Signer& rsa, const std::string& out) {
    const std::string ds = "xmlns:ds='http://www.w3.org/2000/09/xmldsig#' ";
    // Opens both the Transform and its XPath element, so each seed using it must close the two.
    const std::string xpath = "<ds:Transform " + ds +
                              "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><ds:XPath>";
    // Binds the prefix f on the Transform itself, which the f:XPath children in the seeds rely on.
    const std::string filter2 = "<ds:Transform " + ds +
                                "Algorithm='http://www.w3.org/2002/06/xmldsig-filter2' "
                                "xmlns:f='http://www.w3.org/2002/06/xmldsig-filter2'>";
    // Offers the expressions something to tell apart: nested elements, attributes, text, a
    // comment, a note to exclude and the Id that id('d1') looks up.
    const std::string object =
        "<doc xmlns:a='urn:a'><data Id='d1' a:x='1'>content <b>bold</b></data>"
        "<note>a note</note><!--c--></doc>";
    // Expressions stand inside XML, hence &gt; for a greater-than sign. In "xpath", "content " and
    // "bold" stay while the note and the comment drop out. In "xpath_here", a node inside the
    // Object counts 1 on both sides and stays, since the union adds nothing new. "filter2" keeps
    // doc, removes note, then adds a b element that is already selected. The "base64" object has a
    // line break in its text, which decoding must skip.
    const struct {
        const char* name;
        std::string transforms;
        std::string object;
    } seeds[] = {
        {"xpath",
         xpath + "not(ancestor-or-self::note) and not(self::comment())</ds:XPath>"
                 "</ds:Transform>",
         object},
        {"xpath_strings",
         xpath + "string-length(normalize-space()) &gt; 0 or "
                 "contains(concat(name(), '|'), 'data|') or "
                 "translate(string(), 'abc', 'ABC') = 'BOLD'</ds:XPath>"
                 "</ds:Transform>",
         object},
        {"xpath_here",
         xpath + "count(ancestor-or-self::ds:Object | here()/ancestor::ds:Signature"
                 "[1]/ds:Object) = count(ancestor-or-self::ds:Object)</ds:XPath>"
                 "</ds:Transform>",
         object},
        {"filter2",
         filter2 + "<f:XPath Filter='intersect'>//doc</f:XPath>"
                   "<f:XPath Filter='subtract'>//note</f:XPath>"
                   "<f:XPath Filter='union'>id('d1')/b</f:XPath></ds:Transform>",
         object},
        {"filter2_here",
         filter2 + "<f:XPath Filter='intersect'>/</f:XPath><f:XPath "
                   "Filter='subtract'>here()/ancestor::ds:Signature/ds:SignedInfo"
                   "</f:XPath></ds:Transform>",
         object},
        {"base64", "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>",
         "Y29udGVudCBpbiBCYXNlNjQsIGFjcm9z\ncyB0d28gbGluZXMgb2YgdGV4dA=="},
    };
    for (const auto& seed : seeds) {
        // Signed once per seed, so both targets receive identical bytes.
        const Bytes signed_doc =
            sign_template(rsa, enveloping_template(seed.transforms, seed.object));
        for (const char* target : {"xades_verify_fuzz", "xml_layer_fuzz"}) {
            write_file(out + "corpus/" + target + "/transform_" + seed.name + ".xml", signed_doc);
        }
    }
}

}  // namespace

// Returns 0 when all seeds are written and 2 on wrong arguments; a failing step exits with 1
// through die(), leaving the files written so far.
int main(int argc, char** argv) {
    // Tested before the argument count, because this mode takes three arguments and would
    // otherwise end in the usage message.
    if (argc == 4 && std::string(argv[1]) == "--transforms") {
        // The time-stamp address stays empty: sign_template never reads it.
        Signer rsa{"signer-rsa", PROV_RSA_AES,
                   L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                   "2.16.840.1.101.3.4.2.1", std::wstring()};
        load(rsa, std::string(argv[2]) + "/");
        transform_seeds(rsa, std::string(argv[3]) + "/");
        CertFreeCertificateContext(rsa.cert);
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <pki-dir> <tsa-gost-url> <tsa-rsa-url> <out-dir>\n",
                     argv[0]);
        return 2;
    }
    const std::string pki = std::string(argv[1]) + "/", out = std::string(argv[4]) + "/";
    const std::string gostTsa = argv[2], rsaTsa = argv[3];
    Signer gost{"signer-gost2012-256", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2",
                std::wstring(gostTsa.begin(), gostTsa.end())};
    Signer rsa{"signer-rsa", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider",
               "2.16.840.1.101.3.4.2.1", std::wstring(rsaTsa.begin(), rsaTsa.end())};
    // Keys and CA certificates are set up before the first signature: signing needs the key link,
    // and the enhanced forms need chains that reach a root.
    load(gost, pki);
    load(rsa, pki);
    trust(pki, L"Root", "root-gost");
    trust(pki, L"Root", "root-rsa");
    trust(pki, L"CA", "inter-gost");
    trust(pki, L"CA", "inter-rsa");

    const std::string cadesDir = out + "corpus/cades_verify_fuzz/";
    const std::string unsignedDir = out + "corpus/cades_unsigned_fuzz/";
    // base is the file name under home; name is the prefix of the seed files.
    struct Variant {
        Signer* signer;
        Signer* countersigner;
        bool detached;
        const char* name;
        const char* base;
    } variants[] = {
        {&gost, &rsa, false, "gost", "cades_gost.der"},
        {&rsa, &gost, true, "rsa_detached", "cades_rsa_detached.der"},
    };
    // Numbers the bases by their place in the table: 0 goes with cades_gost.der and 1 with
    // cades_rsa_detached.der. Reordering the table changes which base a seed's first byte stands
    // for.
    uint8_t selector = 0;
    for (Variant& v : variants) {
        Bytes bes = sign_bes(*v.signer, v.detached);
        // The base and the seeds below must come from the same run: the time-stamps in the
        // unsigned attributes cover this very signature value, so they would not fit a newly made
        // BES.
        write_file(out + "home/" + v.base, bes);
        write_file(cadesDir + v.name + "_bes.der", bes);
        Bytes t = enhance(*v.signer, bes, CADES_T);
        Bytes xl1 = enhance(*v.signer, bes, CADES_X_LONG_TYPE_1);
        // Built on the X Long Type 1 message, not on the BES, so the archive time-stamp goes over
        // the values already gathered there.
        Bytes a = enhance(*v.signer, xl1, CADES_A);
        // The countersignature goes in before the enhancement, so the archive form is built over a
        // message that already holds it.
        Bytes counter = enhance(*v.signer, countersign(bes, *v.countersigner), CADES_A);
        write_file(cadesDir + v.name + "_t.der", t);
        write_file(cadesDir + v.name + "_xl1.der", xl1);
        write_file(cadesDir + v.name + "_a.der", a);
        write_file(cadesDir + v.name + "_a_countersigned.der", counter);
        write_file(unsignedDir + v.name + "_t.bin", unsigned_seed(selector, t));
        write_file(unsignedDir + v.name + "_xl1.bin", unsigned_seed(selector, xl1));
        write_file(unsignedDir + v.name + "_a.bin", unsigned_seed(selector, a));
        write_file(unsignedDir + v.name + "_a_countersigned.bin", unsigned_seed(selector, counter));
        ++selector;
    }

    const std::string xadesDir = out + "corpus/xades_verify_fuzz/";
    const std::string xadesUnsignedDir = out + "corpus/xades_unsigned_fuzz/";
    struct XVariant {
        Signer* signer;
        const char* name;
    } xvariants[] = {{&gost, "gost"}, {&rsa, "rsa"}};
    // Starts again at 0, as the XML bases are numbered by their own table.
    selector = 0;
    for (XVariant& v : xvariants) {
        const DWORD enveloped = XML_XADES_SIGNATURE_TYPE_ENVELOPED;
        Bytes xl1 = xades(*v.signer, enveloped | XADES_X_LONG_TYPE_1);
        // Here the base is the full X Long Type 1 document, the same one whose UnsignedProperties
        // are cut out below, so that seed matches its base.
        write_file(out + "home/xades_" + v.name + ".xml", xl1);
        write_file(xadesDir + v.name + "_xl1_enveloped.xml", xl1);
        write_file(xadesDir + v.name + "_bes_enveloped.xml",
                   xades(*v.signer, enveloped | XADES_BES));
        write_file(xadesDir + v.name + "_t_enveloped.xml", xades(*v.signer, enveloped | XADES_T));
        write_file(xadesDir + v.name + "_xl1_enveloping.xml",
                   xades(*v.signer, XML_XADES_SIGNATURE_TYPE_ENVELOPING | XADES_X_LONG_TYPE_1));
        write_file(xadesUnsignedDir + v.name + "_xl1.bin", xades_unsigned_seed(selector, xl1));
        ++selector;
    }
    transform_seeds(rsa, out);
    CertFreeCertificateContext(gost.cert);
    CertFreeCertificateContext(rsa.cert);
    return 0;
}
