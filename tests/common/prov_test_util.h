// Helpers of the provider, backend and XAdES tests: files in the test home, the openssl command
// line with the gost engine, byte reversal and SubjectPublicKeyInfo DER for handing keys to
// openssl.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi/prov.h"
#include "test_home.h"

namespace prov_test {

using Bytes = std::vector<BYTE>;

inline std::string path(const std::string& name) {
    return trv_test::home() + "/" + name;
}

inline void write_file(const std::string& file, const Bytes& data) {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command quietly; returns its exit status.
inline int run(const std::string& cmd) {
    // Each run overwrites cmd.log in the test home, so the log shows only the latest command. In a
    // compound command the redirection applies to its last part.
    std::string full = cmd + " >" + path("cmd.log") + " 2>&1";
    return std::system(full.c_str());
}

// Takes its argument by value, so the caller's bytes keep their order.
inline Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// Reads two digits per byte, so "0a1f" gives 0x0A 0x1F; a single digit left at the end is ignored.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (BYTE c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Appends one element to out with the shortest length form: 5 bytes of content give length 05, 200
// give 81 C8, 300 give 82 01 2C. Content must stay within 65535 bytes, the most two length octets
// can express.
inline void der_append(Bytes& out, BYTE tag, const Bytes& content) {
    out.push_back(tag);
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<BYTE>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(n >> 8));
        out.push_back(static_cast<BYTE>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// OBJECT IDENTIFIER content octets of a dotted OID.
inline Bytes oid_content(const std::string& text) {
    std::vector<unsigned long> arcs;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        arcs.push_back(std::stoul(text.substr(pos, dot - pos)));
        if (dot == std::string::npos) {
            break;
        }
        pos = dot + 1;
    }
    // The first two arcs share one octet, so 1.2 becomes 42 (0x2A). The text must therefore hold
    // at least two arcs.
    Bytes out{static_cast<BYTE>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        Bytes tmp;
        unsigned long v = arcs[i];
        do {
            // Groups of seven bits are put in front, lowest first. Only the first one made, which
            // ends up last, lacks the continuation bit: 643 gives 03, then 85 before it, so 85 03.
            // The do-while lets an arc of 0 still produce one octet.
            tmp.insert(tmp.begin(), static_cast<BYTE>((v & 0x7F) | (tmp.empty() ? 0 : 0x80)));
            v >>= 7;
        } while (v != 0);
        out.insert(out.end(), tmp.begin(), tmp.end());
    }
    return out;
}

// SubjectPublicKeyInfo DER of a CERT_PUBLIC_KEY_INFO.
inline Bytes spki_der(const CERT_PUBLIC_KEY_INFO& info) {
    Bytes alg;
    der_append(alg, 0x06, oid_content(info.Algorithm.pszObjId));
    // The parameters are already a complete DER element, so they are copied as they are; wrapping
    // them again would change the algorithm identifier.
    alg.insert(alg.end(), info.Algorithm.Parameters.pbData,
               info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
    // BIT STRING content starts with the number of unused bits in its last octet, ahead of the key
    // bytes.
    Bytes bits{static_cast<BYTE>(info.PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
    Bytes body;
    der_append(body, 0x30, alg);
    der_append(body, 0x03, bits);
    Bytes out;
    der_append(out, 0x30, body);
    return out;
}

// One DER element at p (within end): tag, content start and length; false when malformed.
inline bool der_read(const BYTE*& p, const BYTE* end, BYTE& tag, const BYTE*& content,
                     size_t& len) {
    if (end - p < 2) {
        return false;
    }
    tag = *p++;
    size_t n = *p++;
    if (n & 0x80) {
        size_t k = n & 0x7F;
        // Refuses the indefinite form (0x80) and lengths of more than three octets, and checks
        // that the length octets lie before end before reading them.
        if (k == 0 || k > 3 || static_cast<size_t>(end - p) < k) {
            return false;
        }
        n = 0;
        while (k-- > 0) {
            n = (n << 8) | *p++;
        }
    }
    // Checked before p moves, so on success the content lies wholly before end and p stands at the
    // next element. On failure p may already be past the tag and length.
    if (static_cast<size_t>(end - p) < n) {
        return false;
    }
    content = p;
    len = n;
    p += n;
    return true;
}

// A SubjectPublicKeyInfo split into the parts of a CERT_PUBLIC_KEY_INFO.
struct SpkiParts {
    std::string oid;
    Bytes params;
    Bytes bits;  // without the unused-bits octet
    // Its pointers refer to oid, params and bits of this same object, so it is valid only while
    // the object lives and those members stay unchanged.
    CERT_PUBLIC_KEY_INFO info{};

    explicit SpkiParts(const Bytes& der) {
        const BYTE* p = der.data();
        const BYTE* c = nullptr;
        size_t n = 0;
        BYTE tag = 0;
        EXPECT_TRUE(der_read(p, der.data() + der.size(), tag, c, n));
        const BYTE* end = c + n;
        // Steps back into the outer SEQUENCE, whose two elements are then read in turn by the same
        // p.
        p = c;
        EXPECT_TRUE(der_read(p, end, tag, c, n));  // AlgorithmIdentifier
        const BYTE* alg_end = c + n;
        const BYTE* q = c;
        EXPECT_TRUE(der_read(q, alg_end, tag, c, n));  // OID
        unsigned long arc = 0;
        // Undoes the packing of the first two arcs: 0x2A is 42, giving "1.2". The loop then
        // gathers seven bits per octet until one has its high bit clear, so 85 03 gives 643.
        oid = std::to_string(c[0] / 40) + "." + std::to_string(c[0] % 40);
        for (size_t i = 1; i < n; ++i) {
            arc = (arc << 7) | (c[i] & 0x7F);
            if ((c[i] & 0x80) == 0) {
                oid += "." + std::to_string(arc);
                arc = 0;
            }
        }
        // After the OID, q stands at the parameters; they are kept with tag and length, as
        // spki_der expects them, and are empty when the algorithm has none.
        params.assign(q, alg_end);
        EXPECT_TRUE(der_read(p, end, tag, c, n));  // BIT STRING
        // Skips the unused-bits octet; info.PublicKey.cUnusedBits stays 0 from the initializer.
        bits.assign(c + 1, c + n);
        info.Algorithm.pszObjId = oid.data();
        info.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
        info.Algorithm.Parameters.pbData = params.data();
        info.PublicKey.cbData = static_cast<DWORD>(bits.size());
        info.PublicKey.pbData = bits.data();
    }
    // A copy's info would still point into the strings and vectors of the original.
    SpkiParts(const SpkiParts&) = delete;
};

// CryptExportPublicKeyInfo into a buffer (size query first).
inline Bytes export_public_key_info(HCRYPTPROV prov, DWORD spec) {
    DWORD cb = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &cb));
    Bytes buf(cb);
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data()), &cb));
    // The structure at the start of the buffer points to data further on in the same buffer, so
    // callers must keep this vector alive and not use a copy of it after the original is gone.
    return buf;
}

// Reading HP_HASHVAL finishes the hash, so no more data can be added to h afterwards. The handle
// remains the caller's to destroy.
inline Bytes hash_value(HCRYPTHASH h) {
    DWORD cb = 0;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0));
    Bytes v(cb);
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v.data(), &cb, 0));
    v.resize(cb);
    return v;
}

inline Bytes digest(HCRYPTPROV prov, ALG_ID alg, const std::string& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h)) << std::hex << CSP_GetLastError();
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    Bytes v = hash_value(h);
    CryptDestroyHash(h);
    return v;
}

// An ephemeral context of a provider type.
struct Ctx {
    HCRYPTPROV h = 0;
    // CRYPT_VERIFYCONTEXT with no container name gives a context without persistent keys, so tests
    // leave no container behind. A null name selects the default provider of the type.
    explicit Ctx(DWORD type, const char* name = nullptr) {
        EXPECT_TRUE(CryptAcquireContextA(&h, nullptr, name, type, CRYPT_VERIFYCONTEXT))
            << std::hex << CSP_GetLastError();
    }
    ~Ctx() {
        if (h != 0) {
            CryptReleaseContext(h, 0);
        }
    }
    // The destructor releases the handle, so a copy would release it a second time.
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
};

}  // namespace prov_test
