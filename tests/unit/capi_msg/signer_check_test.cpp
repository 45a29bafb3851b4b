// The in-place check of a received SignerInfo and Attribute against the type library's decode of
// the same type, which stays the judge of everything the walk does not settle. Inputs: the signers
// of real messages (CAdES-BES, -T and X Long Type 1 of RSA and GOST made here against the local
// time-stamp and OCSP services, openssl cms signatures, and the time-stamp tokens' signers inside
// them), and mutants of each: header octets changed, tags swapped, lengths in long, non-minimal
// and indefinite forms, contents cut, grown, emptied or reordered, integers and object identifiers
// at and past the runtime's bounds, truncations at every length, trailing octets. For every input
// the check raises what the type library's decode raises (its status mapped as the message reader
// maps it), and every real signer is settled by the walk without the decode. A signer whose issuer
// Name is a primitive SEQUENCE is refused by the reader of a whole message as by the decoder of a
// single signer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "asn1data/cms.h"
#include "asn1rt/received.h"
#include "capi/cert/asn1_coding.h"
#include "capi/msg/msg_impl.h"
#include "hresult_of.h"
#include "msg_util.h"
#include "ocsp_test_util.h"
#include "pki_paths.h"
#include "support/work.h"
#include "trovane_cades.h"

using namespace msg_test;

namespace {

namespace cm = trv::capi::msg;

const Bytes kContent(2000, 0x5A);
const Bytes kSignedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// ---- the verdicts --------------------------------------------------------------------------

HRESULT type_library(const ASN1_ITEM* it, const Bytes& b) {
    const int st = asn1rt::checkItemBytes(it, b.data(), b.size());
    return st < 0 ? trv::capi::asn1_error(st) : S_OK;
}

// A signer is what both of the type library's SignerInfo types read: the one whose issuer is a
// Name, and the one that keeps the issuer as received, which the signer's readers decode.
HRESULT signer_verdict(const Bytes& b) {
    const HRESULT named = type_library(asn1data::SignerInfo_it(), b);
    return named != S_OK ? named : type_library(asn1data::SignerInfoAsReceived_it(), b);
}

struct Tally {
    size_t inputs = 0;
    size_t settledInPlace = 0;  // accepted by the walk alone
    size_t refused = 0;
};

// The check of a signer (or an attribute) against the type library's verdict on the same bytes.
void expect_same_verdict(const Bytes& b, bool signer, Tally& tally) {
    const HRESULT want = signer ? signer_verdict(b) : type_library(asn1data::Attribute_it(), b);
    const bool inPlace =
        signer ? cm::der_signer_info(b.data(), b.size()) : cm::der_attribute(b.data(), b.size());
    const HRESULT got = hresultOf([&] {
        if (signer) {
            cm::check_signer_info(b.data(), b.size());
        } else {
            cm::check_attribute(b.data(), b.size());
        }
    });
    ++tally.inputs;
    tally.settledInPlace += inPlace ? 1 : 0;
    tally.refused += want != S_OK ? 1 : 0;
    if (got != want || (inPlace && want != S_OK)) {
        std::string hex;
        for (size_t i = 0; i < std::min<size_t>(b.size(), 48); ++i) {
            char h[4];
            std::snprintf(h, sizeof h, "%02X ", b[i]);
            hex += h;
        }
        ADD_FAILURE() << (signer ? "signer" : "attribute") << " of " << b.size() << " octets ("
                      << hex << "...): type library " << std::hex << want << ", check " << got
                      << (inPlace ? ", settled in place" : "");
    }
}

// ---- TLVs of a definite-length encoding ---------------------------------------------------------

struct Node {
    size_t off;
    size_t header;
    size_t length;
    int parent;
    int depth;
    uint8_t tag;
    size_t total() const { return header + length; }
    size_t end() const { return off + header + length; }
};

// Every TLV of b in document order, constructed values descended (DER input only).
std::vector<Node> nodes_of(const Bytes& b) {
    std::vector<Node> out;
    struct Open {
        int index;
        size_t end;
    };
    std::vector<Open> open;
    size_t pos = 0;
    while (pos < b.size()) {
        while (!open.empty() && pos >= open.back().end) {
            open.pop_back();
        }
        ASN1TagInfo h{};
        if (rtReadDerHeader(b.data() + pos, b.size() - pos, &h) != 0) {
            ADD_FAILURE() << "not DER at " << pos;
            return {};
        }
        Node n{pos,
               h.headerLength,
               h.contentLength,
               open.empty() ? -1 : open.back().index,
               int(open.size()),
               b[pos]};
        out.push_back(n);
        if ((b[pos] & 0x20) != 0) {
            open.push_back({int(out.size() - 1), n.end()});
            pos += h.headerLength;
        } else {
            pos = n.end();
        }
        if (open.empty() && pos < b.size()) {
            ADD_FAILURE() << "more than one value";
            return {};
        }
    }
    return out;
}

Bytes der_header(uint8_t tag, size_t n) {
    Bytes h{tag};
    if (n < 0x80) {
        h.push_back(uint8_t(n));
        return h;
    }
    Bytes len;
    for (; n != 0; n >>= 8) {
        len.insert(len.begin(), uint8_t(n));
    }
    h.push_back(uint8_t(0x80 | len.size()));
    h.insert(h.end(), len.begin(), len.end());
    return h;
}

Bytes tlv_of(uint8_t tag, const Bytes& content) {
    Bytes out = der_header(tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// b with node i replaced by `with`, the lengths of the values around it written again.
Bytes replaced(const Bytes& b, const std::vector<Node>& nodes, int i, const Bytes& with) {
    std::vector<int> chain;
    for (int k = i; k >= 0; k = nodes[k].parent) {
        chain.push_back(k);
    }
    std::reverse(chain.begin(), chain.end());
    std::vector<size_t> length(chain.size());
    size_t inner = with.size();
    for (size_t j = chain.size() - 1; j-- > 0;) {
        const Node& a = nodes[chain[j]];
        const Node& c = nodes[chain[j + 1]];
        length[j] = a.length - c.total() + inner;
        inner = der_header(a.tag, length[j]).size() + length[j];
    }
    Bytes out;
    out.reserve(inner);
    for (size_t j = 0; j + 1 < chain.size(); ++j) {
        const Node& a = nodes[chain[j]];
        const Bytes h = der_header(a.tag, length[j]);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), b.begin() + long(a.off + a.header),
                   b.begin() + long(nodes[chain[j + 1]].off));
    }
    out.insert(out.end(), with.begin(), with.end());
    for (size_t j = chain.size() - 1; j-- > 0;) {
        const Node& a = nodes[chain[j]];
        const Node& c = nodes[chain[j + 1]];
        out.insert(out.end(), b.begin() + long(c.end()), b.begin() + long(a.end()));
    }
    return out;
}

Bytes content_of(const Bytes& b, const Node& n) {
    return Bytes(b.begin() + long(n.off + n.header), b.begin() + long(n.end()));
}

Bytes base128(uint64_t v) {
    Bytes out{uint8_t(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) {
        out.insert(out.begin(), uint8_t(0x80 | (v & 0x7F)));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Contents of an INTEGER and an OBJECT IDENTIFIER at and past what the runtime holds.
std::vector<Bytes> bound_contents(uint8_t tag) {
    if (tag == 0x02) {
        return {{0x7F, 0xFF, 0xFF, 0xFF},
                {0x80, 0x00, 0x00, 0x00},
                {0x00, 0x80, 0x00, 0x00, 0x00},
                {0x01, 0x00, 0x00, 0x00, 0x00},
                {0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
                {0x00},
                {0xFF}};
    }
    const uint64_t max32 = 0xFFFFFFFFu;
    Bytes many = base128(42);
    for (unsigned i = 2; i <= ASN_K_MAXSUBIDS; ++i) {
        const Bytes arc = base128(i);
        many.insert(many.end(), arc.begin(), arc.end());
    }
    Bytes most(many.begin(), many.end() - 1);  // ASN_K_MAXSUBIDS arcs
    return {base128(max32 + 80),
            base128(max32 + 81),
            cat({base128(42), base128(max32)}),
            cat({base128(42), base128(max32 + 1)}),
            most,
            many,
            {0x80, 0x01},
            {0x2A, 0x80, 0x01},
            {0x2A, 0x86},
            {0x00}};
}

const uint8_t kTags[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x10,
                         0x11, 0x13, 0x17, 0x1E, 0x1F, 0x20, 0x24, 0x30, 0x31,
                         0x40, 0x60, 0x80, 0x81, 0xA0, 0xA1, 0xA2, 0xC0, 0xE0};

// Calls f on mutants of b: full sets for the values within `deep` levels of the top, the
// headers of deeper ones changed only.
template <class F>
void each_mutant(const Bytes& b, int deep, F f) {
    const std::vector<Node> nodes = nodes_of(b);
    ASSERT_FALSE(nodes.empty());
    for (int i = 0; i < int(nodes.size()); ++i) {
        const Node& n = nodes[i];
        const Bytes c = content_of(b, n);
        const Bytes lengthOctets(b.begin() + long(n.off + 1), b.begin() + long(n.off + n.header));
        auto with_tag = [&](uint8_t t) {
            Bytes m = cat({{t}, lengthOctets, c});
            f(replaced(b, nodes, i, m));
        };
        // Header octets, one at a time, the lengths around left as they are.
        for (size_t k = 0; k < n.header; ++k) {
            std::vector<uint8_t> values;
            if (n.depth <= deep) {
                for (int bit = 0; bit < 8; ++bit) {
                    values.push_back(uint8_t(b[n.off + k] ^ (1 << bit)));
                }
                values.insert(values.end(), {0x00, 0xFF, 0x80, uint8_t(b[n.off + k] + 1),
                                             uint8_t(b[n.off + k] - 1)});
            } else {
                values = {uint8_t(b[n.off + k] ^ 0x20), uint8_t(b[n.off + k] + 1),
                          uint8_t(b[n.off + k] - 1)};
            }
            for (uint8_t v : values) {
                Bytes m = b;
                m[n.off + k] = v;
                f(m);
            }
        }
        // Indefinite length (end-of-contents after the content), lengths around written again.
        f(replaced(b, nodes, i, cat({{n.tag, 0x80}, c, {0x00, 0x00}})));
        if (n.depth > deep) {
            with_tag(0x00);
            continue;
        }
        for (uint8_t t : kTags) {
            if (t != n.tag) {
                with_tag(t);
            }
        }
        // Non-minimal and over-long length forms.
        const size_t len = c.size();
        if (len < 0x100) {
            f(replaced(b, nodes, i, cat({{n.tag, 0x81, uint8_t(len)}, c})));
        }
        f(replaced(b, nodes, i, cat({{n.tag, 0x82, uint8_t(len >> 8), uint8_t(len)}, c})));
        f(replaced(b, nodes, i,
                   cat({{n.tag, 0x84, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                         uint8_t(len)},
                        c})));
        f(replaced(b, nodes, i,
                   cat({{n.tag, 0x85, 0x00, uint8_t(len >> 24), uint8_t(len >> 16),
                         uint8_t(len >> 8), uint8_t(len)},
                        c})));
        // Contents emptied, cut and grown.
        f(replaced(b, nodes, i, {n.tag, 0x00}));
        if (len > 0) {
            f(replaced(b, nodes, i, tlv_of(n.tag, Bytes(c.begin(), c.end() - 1))));
        }
        f(replaced(b, nodes, i, tlv_of(n.tag, cat({c, {0x00}}))));
        f(replaced(b, nodes, i, tlv_of(n.tag, cat({c, {0x00, 0x00}}))));
        f(replaced(b, nodes, i, tlv_of(n.tag, cat({c, {0x05, 0x00}}))));
        if (n.tag == 0x02 || n.tag == 0x06) {
            f(replaced(b, nodes, i, tlv_of(n.tag, cat({{0x00}, c}))));
            f(replaced(b, nodes, i, tlv_of(n.tag, cat({{0xFF}, c}))));
            f(replaced(b, nodes, i, tlv_of(n.tag, cat({{0x80}, c}))));
            for (const Bytes& v : bound_contents(n.tag)) {
                f(replaced(b, nodes, i, tlv_of(n.tag, v)));
            }
        }
        // Members dropped, repeated and swapped.
        std::vector<const Node*> kids;
        for (int j = i + 1; j < int(nodes.size()) && nodes[j].off < n.end(); ++j) {
            if (nodes[j].parent == i) {
                kids.push_back(&nodes[j]);
            }
        }
        if (!kids.empty()) {
            auto member = [&](const Node* k) {
                return Bytes(b.begin() + long(k->off), b.begin() + long(k->end()));
            };
            const size_t firstLen = kids.front()->total();
            const size_t lastLen = kids.back()->total();
            f(replaced(b, nodes, i, tlv_of(n.tag, Bytes(c.begin() + long(firstLen), c.end()))));
            f(replaced(b, nodes, i, tlv_of(n.tag, Bytes(c.begin(), c.end() - long(lastLen)))));
            f(replaced(b, nodes, i, tlv_of(n.tag, cat({member(kids.front()), c}))));
            if (kids.size() >= 2) {
                Bytes swapped = cat({member(kids[1]), member(kids[0])});
                swapped.insert(swapped.end(), c.begin() + long(firstLen + kids[1]->total()),
                               c.end());
                f(replaced(b, nodes, i, tlv_of(n.tag, swapped)));
            }
        }
    }
    // Cut at every length, as it is and with the outer length fitted to what is left.
    const Node& top = nodes[0];
    for (size_t cut = 1; cut < b.size(); ++cut) {
        f(Bytes(b.begin(), b.begin() + long(cut)));
        if (cut > top.header) {
            f(tlv_of(top.tag, Bytes(b.begin() + long(top.header), b.begin() + long(cut))));
        }
    }
    // Trailing octets after the value.
    for (const Bytes& tail : {Bytes{0x00}, Bytes{0x00, 0x00}, Bytes{0x05, 0x00}}) {
        f(cat({b, tail}));
    }
}

// ---- real signers ---------------------------------------------------------------------------

struct Corpus {
    std::vector<std::pair<std::string, Bytes>> signers;  // where from, the SignerInfo
    std::vector<Bytes> attributes;
};

Bytes member_bytes(const Bytes& b, const Node& n) {
    return Bytes(b.begin() + long(n.off), b.begin() + long(n.end()));
}

std::vector<Bytes> members(const Bytes& b) {
    std::vector<Bytes> out;
    const std::vector<Node> nodes = nodes_of(b);
    for (const Node& n : nodes) {
        if (n.parent == 0) {
            out.push_back(member_bytes(b, n));
        }
    }
    return out;
}

void add_signers_of(Corpus& corpus, const std::string& from, const Bytes& contentInfo);

// A signer with its attributes, and the signers of the messages among its attribute values
// (time-stamp tokens).
void add_signer(Corpus& corpus, const std::string& from, const Bytes& si) {
    corpus.signers.emplace_back(from, si);
    for (const Bytes& field : members(si)) {
        if (field[0] != 0xA0 && field[0] != 0xA1) {
            continue;
        }
        for (const Bytes& attr : members(field)) {
            corpus.attributes.push_back(attr);
            const std::vector<Bytes> parts = members(attr);
            ASSERT_EQ(parts.size(), 2u);
            for (const Bytes& value : members(parts[1])) {
                if (value[0] == 0x30) {
                    const std::vector<Bytes> ci = members(value);
                    if (!ci.empty() && ci[0] == kSignedDataOid) {
                        add_signers_of(corpus, from + " token", value);
                    }
                }
            }
        }
    }
}

void add_signers_of(Corpus& corpus, const std::string& from, const Bytes& contentInfo) {
    const std::vector<Bytes> ci = members(contentInfo);
    ASSERT_EQ(ci.size(), 2u) << from;
    ASSERT_EQ(ci[0], kSignedDataOid) << from;
    const std::vector<Bytes> explicitContent = members(ci[1]);
    ASSERT_EQ(explicitContent.size(), 1u) << from;
    const std::vector<Bytes> signedData = members(explicitContent[0]);
    ASSERT_FALSE(signedData.empty()) << from;
    for (const Bytes& si : members(signedData.back())) {
        add_signer(corpus, from, si);
    }
}

Bytes cades_sign(const Signer& s, DWORD form, const char* tsa) {
    const std::string url = trv_test::peer_url(tsa);
    const std::wstring wurl(url.begin(), url.end());
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = wurl.c_str();
    CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = form;
    cades.pTspConnectionPara = &service;
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEnc;
    sign.pSigningCert = s.cert.get();
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(s.sc->hashOid);
    PCCERT_CONTEXT certs[1] = {s.cert.get()};
    sign.cMsgCert = 1;
    sign.rgpMsgCert = certs;
    CADES_SIGN_MESSAGE_PARA para{};
    para.dwSize = sizeof para;
    para.pSignMessagePara = &sign;
    para.pCadesSignPara = &cades;
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {DWORD(kContent.size())};
    PCRYPT_DATA_BLOB blob = nullptr;
    EXPECT_TRUE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob))
        << std::hex << CSP_GetLastError();
    Bytes out;
    if (blob != nullptr) {
        out.assign(blob->pbData, blob->pbData + blob->cbData);
        CadesFreeBlob(blob);
    }
    return out;
}

Bytes openssl_sign(const char* signer, const char* md) {
    const std::string in = temp_path("check-data.bin");
    const std::string out = temp_path(std::string("check-") + signer + ".p7s");
    write_file(in, kContent);
    EXPECT_TRUE(openssl("cms -sign -binary -cades -nodetach -in " + in + " -signer " +
                        pki(std::string(signer) + ".pem") + " -inkey " +
                        pki(std::string(signer) + ".key.pem") + " -md " + md +
                        " -outform DER -out " + out))
        << read_file(temp_path("openssl.log")).data();
    return read_file(out);
}

// The signers of CAdES-BES, -T and X Long Type 1 messages of RSA and GOST R 34.10-2012 made here
// and of openssl cms signatures, with the tokens' signers inside them.
Corpus real_signers() {
    ocsp_test::install_test_pki_trust();
    Corpus corpus;
    const struct {
        const SignerCase& signer;
        const char* tsa;
        const char* name;
    } families[] = {{kSigners[3], "tsa-rsa", "rsa"}, {kSigners[1], "tsa-gost", "gost"}};
    for (const auto& fam : families) {
        Signer s(fam.signer);
        for (const auto& [form, formName] : {std::pair<DWORD, const char*>{CADES_BES, "BES"},
                                             {CADES_T, "T"},
                                             {CADES_X_LONG_TYPE_1, "X Long Type 1"}}) {
            const Bytes msg = cades_sign(s, form, fam.tsa);
            if (!msg.empty()) {
                add_signers_of(corpus, std::string(fam.name) + " " + formName, msg);
            }
        }
        const Bytes theirs = openssl_sign(fam.signer.cert, fam.signer.opensslMd);
        if (!theirs.empty()) {
            add_signers_of(corpus, std::string("openssl ") + fam.name, theirs);
        }
    }
    return corpus;
}

// ---- the tests ------------------------------------------------------------------------------

// Every real signer and each of its attributes: accepted by the type library, and by the walk
// alone (the common path takes no decode).
TEST(MsgSignerCheck, RealSignersAreSettledInPlace) {
    const Corpus corpus = real_signers();
    size_t tokens = 0;
    for (const auto& entry : corpus.signers) {
        const Bytes& si = entry.second;
        SCOPED_TRACE(entry.first);
        tokens += entry.first.find("token") != std::string::npos ? 1 : 0;
        EXPECT_EQ(signer_verdict(si), S_OK);
        EXPECT_TRUE(cm::der_signer_info(si.data(), si.size()));
        EXPECT_EQ(hresultOf([&] { cm::check_signer_info(si.data(), si.size()); }), S_OK);
    }
    for (const Bytes& a : corpus.attributes) {
        EXPECT_EQ(type_library(asn1data::Attribute_it(), a), S_OK);
        EXPECT_TRUE(cm::der_attribute(a.data(), a.size()));
    }
    // 2 families x (BES, T, X Long Type 1, openssl); T has one token, X Long Type 1 two.
    EXPECT_EQ(corpus.signers.size() - tokens, 8u);
    EXPECT_EQ(tokens, 6u);
}

// A long-term message the process has not seen before is read without a decode by the type
// library once the object identifiers it names are known: its signer is checked in place.
TEST(MsgSignerCheck, NewLongTermMessageTakesNoDecode) {
    ocsp_test::install_test_pki_trust();
    Signer s(kSigners[3]);
    const Bytes first = cades_sign(s, CADES_X_LONG_TYPE_1, "tsa-rsa");
    const Bytes second = cades_sign(s, CADES_X_LONG_TYPE_1, "tsa-rsa");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    Msg warm = decode(first);
    ASSERT_NE(warm, nullptr);
    const uint64_t before = trv::work::Read(trv::work::Event::kAsn1ItemsDecoded);
    Msg m = decode(second);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kAsn1ItemsDecoded), before);
    EXPECT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 1u);
}

// A signer whose issuer Name carries a primitive SEQUENCE tag: the Name's SEQUENCE OF reads it,
// the signer's own decoders do not. The message reader refuses the message with the decoding error
// that the decoder of a single signer gives, rather than taking in a signer nothing can read.
TEST(MsgSignerCheck, IssuerNameOfAPrimitiveSequenceIsRefused) {
    const Bytes good = openssl_sign(kSigners[3].cert, kSigners[3].opensslMd);
    ASSERT_FALSE(good.empty());
    auto joined = [](const std::vector<Bytes>& parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // The message with its first signer's issuer Name retagged, every length around kept.
    std::vector<Bytes> ci = members(good);
    ASSERT_EQ(ci.size(), 2u);
    std::vector<Bytes> sd = members(members(ci[1]).at(0));
    std::vector<Bytes> signers = members(sd.back());
    std::vector<Bytes> si = members(signers.at(0));
    Bytes sid = si.at(1);
    ASSERT_EQ(sid.at(0), 0x30);
    const std::vector<Node> sidNodes = nodes_of(sid);
    ASSERT_GE(sidNodes.size(), 2u);
    ASSERT_EQ(sid.at(sidNodes[1].off), 0x30);
    sid[sidNodes[1].off] = 0x10;
    si[1] = sid;
    const Bytes signer = tlv_of(0x30, joined(si));
    signers[0] = signer;
    sd.back() = tlv_of(0x31, joined(signers));
    const Bytes msg = tlv_of(0x30, cat({ci[0], tlv_of(0xA0, tlv_of(0x30, joined(sd)))}));

    EXPECT_EQ(type_library(asn1data::SignerInfo_it(), signer), S_OK);
    const HRESULT refused = type_library(asn1data::SignerInfoAsReceived_it(), signer);
    EXPECT_EQ(static_cast<uint32_t>(refused) & 0xFFFFFF00u, 0x80093100u)  // CRYPT_E_ASN1_*
        << std::hex << refused;
    EXPECT_EQ(hresultOf([&] { cm::check_signer_info(signer.data(), signer.size()); }), refused);
    DWORD n = 0;
    EXPECT_FALSE(CryptDecodeObject(kEnc, PKCS7_SIGNER_INFO, signer.data(), (DWORD)signer.size(), 0,
                                   nullptr, &n));
    EXPECT_EQ((HRESULT)CSP_GetLastError(), refused);

    Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(m.get(), msg.data(), (DWORD)msg.size(), TRUE));
    EXPECT_EQ((HRESULT)CSP_GetLastError(), refused);
    // The message as signed reads.
    Msg control = decode(good);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(dword_param(control.get(), CMSG_SIGNER_COUNT_PARAM), 1u);
}

// Mutants of every real signer: the check's verdict and error are the type library's.
TEST(MsgSignerCheck, MutantSignersMeetTheTypeLibrarysVerdict) {
    const Corpus corpus = real_signers();
    Tally tally;
    for (const auto& entry : corpus.signers) {
        const Bytes& si = entry.second;
        SCOPED_TRACE(entry.first);
        expect_same_verdict(si, true, tally);
        each_mutant(si, 5, [&](const Bytes& m) { expect_same_verdict(m, true, tally); });
    }
    // Both kinds of verdict were reached, and the walk settled mutants as well as refusing them.
    EXPECT_GT(tally.refused, tally.inputs / 2);
    EXPECT_GT(tally.inputs - tally.refused, tally.settledInPlace);
    EXPECT_GT(tally.settledInPlace, corpus.signers.size());
}

// Mutants of every attribute of the real signers, as the reader of an attribute checks it.
TEST(MsgSignerCheck, MutantAttributesMeetTheTypeLibrarysVerdict) {
    const Corpus corpus = real_signers();
    Tally tally;
    for (const Bytes& a : corpus.attributes) {
        expect_same_verdict(a, false, tally);
        each_mutant(a, 3, [&](const Bytes& m) { expect_same_verdict(m, false, tally); });
    }
    EXPECT_GT(tally.refused, tally.inputs / 2);
    EXPECT_GT(tally.settledInPlace, corpus.attributes.size());
}

// Every value of a received encoding, BER forms included, at every depth.
void each_value(const Bytes& b, size_t off, size_t end, int depth, std::vector<Bytes>& out) {
    while (off < end && depth < 40) {
        ASN1TagInfo h{};
        if (rtReadTLV(b.data() + off, end - off, &h) != 0) {
            return;
        }
        out.emplace_back(b.begin() + long(off), b.begin() + long(off + h.totalLength));
        if (h.constructed) {
            each_value(b, off + h.headerLength, off + h.headerLength + h.contentLength, depth + 1,
                       out);
        }
        off += h.totalLength;
    }
}

// The seeds of the fuzz targets (messages, tokens, responses of this library, openssl and other
// producers, BER forms among them) taken apart: every SEQUENCE in them, at every depth, as a
// signer and as an attribute, and single octets changed in each that is a signer.
TEST(MsgSignerCheck, FuzzSeedValuesMeetTheTypeLibrarysVerdict) {
    const char* data = std::getenv("TRV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const std::filesystem::path corpus = std::filesystem::path(data) / ".." / "fuzz" / "corpus";
    std::vector<Bytes> values;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!e.is_regular_file()) {
            continue;
        }
        const Bytes file = read_file(e.path().string());
        // Some targets take a leading octet that chooses what they do.
        for (size_t skip : {0, 1}) {
            if (file.size() > skip) {
                each_value(file, skip, file.size(), 0, values);
            }
        }
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    Tally signers;
    Tally attributes;
    size_t wellFormedSigners = 0;
    for (const Bytes& v : values) {
        if (v[0] != 0x30) {
            continue;
        }
        expect_same_verdict(v, true, signers);
        expect_same_verdict(v, false, attributes);
        if (signer_verdict(v) != S_OK) {
            continue;
        }
        ++wellFormedSigners;
        for (size_t i = 0; i < std::min<size_t>(v.size(), 1500); ++i) {
            for (uint8_t x : {0x01, 0x20, 0x80}) {
                Bytes m = v;
                m[i] ^= x;
                expect_same_verdict(m, true, signers);
            }
        }
    }
    EXPECT_GT(wellFormedSigners, 10u);
    EXPECT_GT(signers.settledInPlace, wellFormedSigners);
    EXPECT_GT(attributes.settledInPlace, 100u);
}

// Small signers of other shapes: a subject key identifier, no attributes, an empty name, an
// empty unsigned set, BER forms the walk leaves to the type library.
TEST(MsgSignerCheck, ShapesOutsideTheRealSigners) {
    const Bytes alg = tlv_of(0x30, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04});
    const Bytes algNull = tlv_of(0x30, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04, 0x05, 0x00});
    const Bytes v1{0x02, 0x01, 0x01};
    const Bytes v3{0x02, 0x01, 0x03};
    const Bytes emptyName = tlv_of(0x30, tlv_of(0x30, {}));
    const Bytes sid = tlv_of(0x30, cat({tlv_of(0x30, {}), Bytes{0x02, 0x01, 0x07}}));
    const Bytes attr =
        tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x05}, tlv_of(0x31, {0x05, 0x00})}));
    const Bytes sig{0x04, 0x02, 0xAB, 0xCD};
    const struct {
        const char* name;
        Bytes si;
    } rows[] = {
        {"key identifier", tlv_of(0x30, cat({v3, Bytes{0x80, 0x02, 0x01, 0x02}, alg, alg, sig}))},
        {"empty key identifier", tlv_of(0x30, cat({v3, Bytes{0x80, 0x00}, alg, alg, sig}))},
        {"issuer and serial", tlv_of(0x30, cat({v1, sid, algNull, algNull, sig}))},
        {"rdn written as a sequence",
         tlv_of(0x30,
                cat({v1, tlv_of(0x30, cat({emptyName, {0x02, 0x01, 0x07}})), alg, alg, sig}))},
        {"empty rdn",
         tlv_of(0x30,
                cat({v1, tlv_of(0x30, cat({tlv_of(0x30, tlv_of(0x31, {})), {0x02, 0x01, 0x07}})),
                     alg, alg, sig}))},
        {"signed attributes", tlv_of(0x30, cat({v1, sid, alg, tlv_of(0xA0, attr), alg, sig}))},
        {"empty signed set", tlv_of(0x30, cat({v1, sid, alg, tlv_of(0xA0, {}), alg, sig}))},
        {"empty unsigned set", tlv_of(0x30, cat({v1, sid, alg, alg, sig, tlv_of(0xA1, {})}))},
        {"attribute without values",
         tlv_of(0x30, cat({v1, sid, alg, alg, sig,
                           tlv_of(0xA1, tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x05},
                                                          tlv_of(0x31, {})})))}))},
        {"unsigned before signature",
         tlv_of(0x30, cat({v1, sid, alg, alg, tlv_of(0xA1, attr), sig}))},
        {"signed set twice",
         tlv_of(0x30, cat({v1, sid, alg, tlv_of(0xA0, attr), tlv_of(0xA0, attr), alg, sig}))},
        {"constructed signature", tlv_of(0x30, cat({v1, sid, alg, alg, tlv_of(0x24, sig)}))},
        {"no signature", tlv_of(0x30, cat({v1, sid, alg, alg}))},
        {"parameters twice", tlv_of(0x30, cat({v1, sid,
                                               tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04,
                                                                       0x05, 0x00, 0x05, 0x00}})),
                                               alg, sig}))},
        {"tagged parameters",
         tlv_of(0x30, cat({v1, sid,
                           tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04},
                                             tlv_of(0xA0, {0x05, 0x00})})),
                           alg, sig}))},
        {"primitive parameters of other classes",
         tlv_of(0x30,
                cat({v1, sid,
                     tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04, 0x81, 0x01, 0x00}})),
                     alg, sig}))},
        {"universal constructed parameters",
         tlv_of(0x30, cat({v1, sid,
                           tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04},
                                             tlv_of(0x28, {0x05, 0x00})})),
                           alg, sig}))},
        {"long-form tag in a value",
         tlv_of(0x30,
                cat({v1, sid,
                     tlv_of(0x30, cat({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04, 0x9F, 0x20, 0x00}})),
                     alg, sig}))},
    };
    Tally tally;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_same_verdict(row.si, true, tally);
        each_mutant(row.si, 8, [&](const Bytes& m) { expect_same_verdict(m, true, tally); });
    }
    EXPECT_GT(tally.settledInPlace, 5u);
}

}  // namespace
