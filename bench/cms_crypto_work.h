// The cryptographic work a verification of a CAdES message must do at the least, read off the
// message's own evidence and done again with raw EVP calls: every signer's signature over its
// signed attributes (the message's and each time-stamp token's), every certificate's signature
// by its issuer (the message's certificates, the certificate values and the tokens' certificates;
// self-signed anchors are not checked, as OpenSSL does not), every CRL's and OCSP response's
// signature, and the digests: each signed content, each token's message imprint, each ESS
// signing certificate hash and each hash of the complete certificate and revocation references.
// Nothing is parsed in the timed part: Run() only digests and verifies prepared bytes.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/openssl_init.h"

namespace trv_bench {

using Bytes = std::vector<unsigned char>;

// A DER element in a buffer: tag octet, the whole element, and its content.
struct Der {
    unsigned char tag = 0;
    const unsigned char* begin = nullptr;  // the tag octet
    const unsigned char* body = nullptr;   // the content
    size_t length = 0;                     // of the content
    const unsigned char* end() const { return body + length; }
    Bytes Whole() const { return Bytes(begin, end()); }
    Bytes Content() const { return Bytes(body, end()); }
};

// Reads the element at p (low tag numbers, definite lengths: what DER messages carry).
inline bool ReadDer(const unsigned char*& p, const unsigned char* end, Der& d) {
    if (end - p < 2) {
        return false;
    }
    d.begin = p;
    d.tag = *p++;
    size_t n = *p++;
    if (n & 0x80) {
        size_t k = n & 0x7F;
        if (k == 0 || k > 4 || (size_t)(end - p) < k) {
            return false;
        }
        n = 0;
        while (k-- > 0) {
            n = (n << 8) | *p++;
        }
    }
    if ((size_t)(end - p) < n) {
        return false;
    }
    d.body = p;
    d.length = n;
    p += n;
    return true;
}

inline std::vector<Der> Children(const Der& d) {
    std::vector<Der> out;
    const unsigned char* p = d.body;
    Der c;
    while (p < d.end() && ReadDer(p, d.end(), c)) {
        out.push_back(c);
    }
    return out;
}

inline std::string OidText(const Der& oid) {
    const unsigned char* p = oid.begin;
    ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, (long)(oid.end() - oid.begin));
    char buf[128] = {0};
    if (o != nullptr) {
        OBJ_obj2txt(buf, sizeof buf, o, 1);
    }
    ASN1_OBJECT_free(o);
    return buf;
}

inline const EVP_MD* DigestByOid(const std::string& oid) {
    ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
    int nid = o != nullptr ? OBJ_obj2nid(o) : NID_undef;
    ASN1_OBJECT_free(o);
    int md = NID_undef;
    if (nid != NID_undef && OBJ_find_sigid_algs(nid, &md, nullptr) && md != NID_undef) {
        nid = md;  // a signature algorithm names its digest
    }
    return EVP_get_digestbynid(nid);
}

class CmsCryptoWork {
public:
    // Reads the work off message (a DER ContentInfo of SignedData); extra: certificates (DER)
    // that may hold issuers' keys, as the roots a verifier trusts. Empty string: it could.
    std::string Prepare(const Bytes& message, const std::vector<Bytes>& extra) {
        LoadEngine();
        m_message = message;
        for (const Bytes& c : extra) {
            AddCert(c);
        }
        // First pass: collect every certificate, CRL and OCSP response the evidence carries.
        if (!Collect(m_message)) {
            return "message not read";
        }
        // Second pass: the work of each signed data (the message's and every token's).
        std::string e = SignedData(m_message);
        if (!e.empty()) {
            return e;
        }
        for (size_t i = 0; i < m_certs.size(); ++i) {
            if (m_certs[i].fromEvidence) {
                AddSigned(m_certs[i].der, "certificate");
            }
        }
        for (const Bytes& crl : m_crls) {
            AddSigned(crl, "CRL");
        }
        for (const Bytes& ocsp : m_ocsp) {
            AddSigned(ocsp, "OCSP response");
        }
        ERR_clear_error();  // the keys tried and refused
        return m_error;
    }

    // Does the work once; false when a digest or a signature failed.
    bool Run() const {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        bool ok = true;
        for (const Digest& d : m_digests) {
            ok = EVP_Digest(d.data.data(), d.data.size(), md, &n, d.md, nullptr) == 1 && ok;
        }
        for (const Signature& s : m_signatures) {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, s.md, nullptr, s.key) == 1 &&
                 EVP_DigestVerify(ctx, s.sig.data(), s.sig.size(), s.tbs.data(), s.tbs.size()) ==
                     1 &&
                 ok;
            EVP_MD_CTX_free(ctx);
        }
        return ok;
    }

    size_t signatures() const { return m_signatures.size(); }
    size_t digests() const { return m_digests.size(); }
    size_t digested_bytes() const {
        size_t n = 0;
        for (const Digest& d : m_digests) {
            n += d.data.size();
        }
        for (const Signature& s : m_signatures) {
            n += s.tbs.size();
        }
        return n;
    }
    // References and imprints whose hash matched none of the evidence (digested anyway, for
    // their cost): 0 when the work read off the message is the work its verification does.
    size_t unmatched_refs() const { return m_unmatched; }

    ~CmsCryptoWork() {
        for (Cert& c : m_certs) {
            X509_free(c.x);
        }
    }
    CmsCryptoWork() = default;
    CmsCryptoWork(const CmsCryptoWork&) = delete;
    CmsCryptoWork& operator=(const CmsCryptoWork&) = delete;

private:
    struct Cert {
        Bytes der;
        X509* x = nullptr;
        bool fromEvidence = false;
    };
    struct Digest {
        const EVP_MD* md;
        Bytes data;
    };
    struct Signature {
        EVP_PKEY* key;  // owned by the certificate it came from
        const EVP_MD* md;
        Bytes tbs, sig;
    };

    // The gost engine as the platform loads it (OpenSSL's default for what it registers).
    static void LoadEngine() { trv::openssl_init(); }

    void AddCert(const Bytes& der, bool fromEvidence = false) {
        for (Cert& c : m_certs) {
            if (c.der == der) {
                c.fromEvidence = c.fromEvidence || fromEvidence;
                return;
            }
        }
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, (long)der.size());
        if (x != nullptr) {
            m_certs.push_back(Cert{der, x, fromEvidence});
        }
    }
    static void AddUnique(std::vector<Bytes>& v, const Bytes& b) {
        for (const Bytes& e : v) {
            if (e == b) {
                return;
            }
        }
        v.push_back(b);
    }

    // ContentInfo -> SignedData's children, or empty.
    static std::vector<Der> SignedDataOf(const Bytes& ci) {
        const unsigned char* p = ci.data();
        Der top;
        if (!ReadDer(p, ci.data() + ci.size(), top)) {
            return {};
        }
        std::vector<Der> k = Children(top);
        if (k.size() < 2 || k[1].tag != 0xA0) {
            return {};
        }
        std::vector<Der> sd = Children(k[1]);
        return sd.empty() ? sd : Children(sd[0]);
    }

    // The attributes of a [0] or [1] set: OID text -> the Attribute element.
    static std::vector<std::pair<std::string, Der>> Attributes(const Der& set) {
        std::vector<std::pair<std::string, Der>> out;
        for (const Der& a : Children(set)) {
            std::vector<Der> k = Children(a);
            if (!k.empty()) {
                out.emplace_back(OidText(k[0]), a);
            }
        }
        return out;
    }
    static Der FirstValue(const Der& attribute) {
        std::vector<Der> k = Children(attribute);
        std::vector<Der> values = k.size() > 1 ? Children(k[1]) : std::vector<Der>{};
        return values.empty() ? Der{} : values[0];
    }

    bool Collect(const Bytes& ci) {
        std::vector<Der> sd = SignedDataOf(ci);
        if (sd.size() < 4) {
            return false;
        }
        for (const Der& d : sd) {
            if (d.tag == 0xA0) {
                for (const Der& c : Children(d)) {
                    AddCert(c.Whole(), true);
                }
            } else if (d.tag == 0xA1) {
                for (const Der& c : Children(d)) {
                    AddUnique(m_crls, c.Whole());
                }
            } else if (d.tag == 0x31 && &d == &sd.back()) {
                for (const Der& si : Children(d)) {
                    for (const Der& part : Children(si)) {
                        if (part.tag == 0xA1) {
                            CollectUnsigned(part);
                        }
                    }
                }
            }
        }
        return true;
    }

    void CollectUnsigned(const Der& set) {
        for (auto& [oid, a] : Attributes(set)) {
            Der v = FirstValue(a);
            if (oid == "1.2.840.113549.1.9.16.2.23") {  // certificate values
                for (const Der& c : Children(v)) {
                    AddCert(c.Whole(), true);
                }
            } else if (oid == "1.2.840.113549.1.9.16.2.24") {  // revocation values
                for (const Der& kind : Children(v)) {
                    for (const Der& e : Children(kind)) {
                        AddUnique(kind.tag == 0xA0 ? m_crls : m_ocsp, e.Whole());
                    }
                }
            } else if (oid == "1.2.840.113549.1.9.16.2.14" || oid == "1.2.840.113549.1.9.16.2.25" ||
                       oid == "1.2.840.113549.1.9.16.2.26") {  // time-stamp tokens
                Collect(v.Whole());
            }
        }
    }

    // The content's digest, the signature over the signed attributes, the ESS hash of the
    // signer's certificate, and the work of the tokens among the unsigned attributes.
    std::string SignedData(const Bytes& ci) {
        std::vector<Der> sd = SignedDataOf(ci);
        if (sd.size() < 4) {
            return "signed data not read";
        }
        std::vector<Der> encap = Children(sd[2]);
        Bytes content;
        if (encap.size() > 1) {
            std::vector<Der> octets = Children(encap[1]);
            if (!octets.empty()) {
                content = octets[0].Content();
            }
        }
        for (const Der& si : Children(sd.back())) {
            std::vector<Der> k = Children(si);
            if (k.size() < 6 || k[3].tag != 0xA0) {
                return "signer info without signed attributes";
            }
            std::vector<Der> alg = Children(k[2]);
            const EVP_MD* md = alg.empty() ? nullptr : DigestByOid(OidText(alg[0]));
            if (md == nullptr) {
                return "digest algorithm unknown";
            }
            m_digests.push_back({md, content});
            Bytes tbs = k[3].Whole();
            tbs[0] = 0x31;  // the signature covers the attributes as a SET
            Bytes sig = k[5].Content();
            EVP_PKEY* key = FindKey(md, tbs, sig);
            if (key == nullptr) {
                return "no certificate verifies a signer's signature";
            }
            m_signatures.push_back({key, md, tbs, sig});
            for (auto& [oid, a] : Attributes(k[3])) {
                if (oid == "1.2.840.113549.1.9.16.2.47" || oid == "1.2.840.113549.1.9.16.2.12") {
                    EssHash(oid, FirstValue(a));
                }
            }
            if (k.size() > 6 && k[6].tag == 0xA1) {
                Unsigned(k[5], k[6]);
            }
        }
        return m_error;
    }

    // signingCertificate(V2): the hash of each certificate it names, from the evidence.
    void EssHash(const std::string& oid, const Der& value) {
        std::vector<Der> seq = Children(value);
        if (seq.empty()) {
            return;
        }
        for (const Der& id : Children(seq[0])) {
            std::vector<Der> k = Children(id);
            const EVP_MD* md = oid == "1.2.840.113549.1.9.16.2.12" ? EVP_sha1() : EVP_sha256();
            size_t h = 0;
            if (!k.empty() && k[0].tag == 0x30) {
                md = DigestByOid(OidText(Children(k[0])[0]));
                h = 1;
            }
            if (k.size() > h && md != nullptr) {
                HashOfOne(md, k[h].Content(), CertDers());
            }
        }
    }

    std::vector<Bytes> CertDers() const {
        std::vector<Bytes> out;
        for (const Cert& c : m_certs) {
            out.push_back(c.der);
        }
        return out;
    }

    // The digest of the candidate whose hash is `hash` (found here, so that the timed work
    // digests what the verifier digests); the first candidate when none matches.
    void HashOfOne(const EVP_MD* md, const Bytes& hash, const std::vector<Bytes>& candidates) {
        for (const Bytes& c : candidates) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (EVP_Digest(c.data(), c.size(), out, &n, md, nullptr) == 1 && n == hash.size() &&
                std::memcmp(out, hash.data(), n) == 0) {
                m_digests.push_back({md, c});
                return;
            }
        }
        ++m_unmatched;
        if (!candidates.empty()) {
            m_digests.push_back({md, candidates[0]});
        }
    }

    // OtherHash: an OCTET STRING (SHA-1) or a SEQUENCE of algorithm and OCTET STRING.
    void OtherHash(const Der& h, const std::vector<Bytes>& candidates) {
        if (h.tag == 0x04) {
            HashOfOne(EVP_sha1(), h.Content(), candidates);
            return;
        }
        std::vector<Der> k = Children(h);
        if (k.size() == 2) {
            std::vector<Der> alg = Children(k[0]);
            const EVP_MD* md = alg.empty() ? nullptr : DigestByOid(OidText(alg[0]));
            if (md != nullptr) {
                HashOfOne(md, k[1].Content(), candidates);
            }
        }
    }

    // A signer's unsigned attributes: the references' hashes and each token's message imprint
    // (over the signature value, and for a CAdES-C stamp over the value, the signature stamp
    // and the references as they are encoded) and the token's own work.
    void Unsigned(const Der& signatureValue, const Der& set) {
        auto attrs = Attributes(set);
        Der sigTs, certRefs, revRefs;
        for (auto& [oid, a] : attrs) {
            Der v = FirstValue(a);
            if (oid == "1.2.840.113549.1.9.16.2.21") {  // complete certificate references
                certRefs = a;
                for (const Der& id : Children(v)) {
                    std::vector<Der> k = Children(id);
                    if (!k.empty()) {
                        OtherHash(k[0], CertDers());
                    }
                }
            } else if (oid == "1.2.840.113549.1.9.16.2.22") {  // complete revocation references
                revRefs = a;
                for (const Der& ref : Children(v)) {
                    for (const Der& kind : Children(ref)) {
                        for (const Der& list : Children(kind)) {
                            for (const Der& id : Children(list)) {
                                std::vector<Der> k = Children(id);
                                // CrlValidatedID: crlHash first; OcspResponsesID: hash second.
                                if (kind.tag == 0xA0 && !k.empty()) {
                                    OtherHash(k[0], m_crls);
                                } else if (kind.tag == 0xA1 && k.size() > 1) {
                                    OtherHash(k[1], m_ocsp);
                                }
                            }
                        }
                    }
                }
            } else if (oid == "1.2.840.113549.1.9.16.2.14") {
                sigTs = a;
            }
        }
        for (auto& [oid, a] : attrs) {
            if (oid != "1.2.840.113549.1.9.16.2.14" && oid != "1.2.840.113549.1.9.16.2.25") {
                continue;
            }
            Bytes token = FirstValue(a).Whole();
            std::vector<Bytes> covered(1, signatureValue.Content());
            if (oid == "1.2.840.113549.1.9.16.2.25") {
                // The CAdES-C stamp covers the three attributes too, with or without each one's
                // outer tag and length (services differ); the imprint tells which.
                covered.push_back(covered[0]);
                for (const Der* d : {&sigTs, &certRefs, &revRefs}) {
                    if (d->begin != nullptr) {
                        Bytes whole = d->Whole(), value = d->Content();
                        covered[0].insert(covered[0].end(), whole.begin(), whole.end());
                        covered[1].insert(covered[1].end(), value.begin(), value.end());
                    }
                }
            }
            Imprint(token, covered);
            std::string e = SignedData(token);
            if (!e.empty() && m_error.empty()) {
                m_error = e;
            }
        }
    }

    // The digest of the covered bytes under the token's imprint algorithm.
    void Imprint(const Bytes& token, const std::vector<Bytes>& covered) {
        std::vector<Der> sd = SignedDataOf(token);
        if (sd.size() < 3) {
            return;
        }
        std::vector<Der> encap = Children(sd[2]);
        if (encap.size() < 2) {
            return;
        }
        std::vector<Der> octets = Children(encap[1]);
        std::vector<Der> info = octets.empty() ? std::vector<Der>{} : Children(octets[0]);
        if (!info.empty()) {
            info = Children(info[0]);  // TSTInfo
        }
        std::vector<Der> imprint = info.size() > 2 ? Children(info[2]) : std::vector<Der>{};
        std::vector<Der> alg = imprint.empty() ? std::vector<Der>{} : Children(imprint[0]);
        const EVP_MD* md = alg.empty() ? nullptr : DigestByOid(OidText(alg[0]));
        if (md != nullptr && imprint.size() > 1) {
            // Counted unmatched when the covered bytes are not those the token's imprint names.
            HashOfOne(md, imprint[1].Content(), covered);
        }
    }

    // A certificate, CRL or OCSP response: its signature by the key that verifies it.
    void AddSigned(const Bytes& der, const char* what) {
        const unsigned char* p = der.data();
        Der top;
        if (!ReadDer(p, der.data() + der.size(), top)) {
            return;
        }
        std::vector<Der> k = Children(top);
        if (k.size() != 3 || k[2].tag != 0x03 || k[2].length < 1) {
            // An OCSPResponse wraps its BasicOCSPResponse; the values carry the basic one.
            return;
        }
        std::vector<Der> alg = Children(k[1]);
        const EVP_MD* md = alg.empty() ? nullptr : DigestByOid(OidText(alg[0]));
        Bytes tbs = k[0].Whole();
        Bytes sig(k[2].body + 1, k[2].end());
        // A self-signed anchor's own signature is not part of a chain's work.
        for (const Cert& c : m_certs) {
            if (c.der == der && X509_check_issued(c.x, c.x) == X509_V_OK) {
                return;
            }
        }
        EVP_PKEY* key = FindKey(md, tbs, sig);
        if (key == nullptr) {
            if (m_error.empty()) {
                m_error = std::string("no certificate verifies a ") + what;
            }
            return;
        }
        m_signatures.push_back({key, md, tbs, sig});
    }

    EVP_PKEY* FindKey(const EVP_MD* md, const Bytes& tbs, const Bytes& sig) const {
        for (const Cert& c : m_certs) {
            EVP_PKEY* key = X509_get0_pubkey(c.x);
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            bool ok = key != nullptr && ctx != nullptr &&
                      EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
            EVP_MD_CTX_free(ctx);
            if (ok) {
                return key;
            }
        }
        return nullptr;
    }

    Bytes m_message;
    std::vector<Cert> m_certs;
    std::vector<Bytes> m_crls, m_ocsp;
    std::vector<Digest> m_digests;
    std::vector<Signature> m_signatures;
    size_t m_unmatched = 0;
    std::string m_error;
};

}  // namespace trv_bench
