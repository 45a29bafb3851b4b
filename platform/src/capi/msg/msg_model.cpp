// The message object: content digests, the DER form of the whole message, and the content output.
#include "capi/msg/msg_impl.h"

namespace trv::capi::msg {

// Digests message content as it passes through, builds the DER message from the stored fields, and
// delivers content to memory or to the stream callback. Digests are keyed by algorithm OID and fed
// together by hash_content, so each has to be started before the first content octet or it misses
// what went by. Encoding nests from the inside out: encode_message wraps encode_signed_data, which
// gathers the algorithms, content, certificates, CRLs and signers.
void Message::start_digest(const std::string& oid) {
    if (digests.count(oid) != 0) {
        return;
    }
    ALG_ID alg = CertOIDToAlgId(oid.c_str());
    if (alg == 0 || GET_ALG_CLASS(alg) != ALG_CLASS_HASH) {
        return;  // no verdict yet: a signer with this algorithm fails when verified
    }
    try {
        digests[oid] = std::make_unique<Digest>(alg);
    } catch (const ATL::CAtlException&) {
        // No provider digests it: the message stays readable, its signers fail when verified.
    }
}

// The list compares whole encodings while digests go by OID, so one OID with two different
// parameter encodings is listed twice but digested once.
void Message::add_digest_alg(const Bytes& alg, bool start) {
    std::string oid = alg_oid(alg);
    bool known = false;
    for (const Bytes& a : digestAlgs) {
        known = known || a == alg;
    }
    if (!known) {
        digestAlgs.push_back(alg);
    }
    if (start) {
        start_digest(oid);
    }
}

void Message::hash_content(const uint8_t* p, size_t n) {
    for (auto& d : digests) {
        d.second->update(p, n);
    }
}

// Prefers the running digest. The fallback hashes the stored content afresh, which streamed and
// detached messages don't keep, so they fail here instead of yielding the digest of an empty
// buffer.
Bytes Message::content_digest(const std::string& oid) {
    auto it = digests.find(oid);
    if (it != digests.end()) {
        return it->second->value();
    }
    // An algorithm not digested on the way: only content held in memory can still be digested.
    if (streaming || detached) {
        fail(NTE_BAD_ALGID);
    }
    return digest_of(hash_alg_of(oid), content.data(), content.size());
}

Bytes Message::encode_signed_data() {
    Bytes c = small_int(version);
    append(c, der_set(digestAlgs, 0x31));
    Bytes encap = oid_tlv(innerOid);
    if (hasContent && !detached) {
        // Raw content already carries its own tag and length; wrapping it in an OCTET STRING would
        // change the value. Detached messages still name the content type but omit this field.
        append(encap, tlv(0xA0, rawContent ? content : tlv(0x04, content)));
    }
    append(c, tlv(0x30, encap));
    append(c, certificates_field());
    if (!crls.empty()) {
        append(c, der_set(crls.refs(), 0xA1));
    }
    std::vector<Bytes> infos;
    for (const Signer& s : signers) {
        infos.push_back(encode_signer(s));
    }
    append(c, der_set(std::move(infos), 0x31));
    return tlv(0x30, c);
}

Bytes Message::certificates_field() const {
    if (certs.empty() && attrCerts.empty()) {
        return Bytes();
    }
    std::vector<ElementRef> all = certs.refs();
    std::vector<ElementRef> more = attrCerts.refs();
    all.insert(all.end(), more.begin(), more.end());
    return der_set(std::move(all), 0xA0);
}

Bytes Message::encode_message() {
    Bytes c = oid_tlv(szOID_RSA_signedData);
    append(c, tlv(0xA0, encode_signed_data()));
    return tlv(0x30, c);
}

int Message::computed_version() const {
    if (pkcs7Versions) {
        return 1;
    }
    // RFC 5652 section 5.1.
    bool otherCert = false, attrV2 = false, attrV1 = false, otherCrl = false;
    for (size_t i = 0; i < certs.size(); ++i) {
        otherCert = otherCert || certs.ref(i).tag() == 0xA3;
    }
    for (size_t i = 0; i < attrCerts.size(); ++i) {
        attrV2 = attrV2 || attrCerts.ref(i).tag() == 0xA2;
        attrV1 = attrV1 || attrCerts.ref(i).tag() == 0xA1;
    }
    for (size_t i = 0; i < crls.size(); ++i) {
        otherCrl = otherCrl || crls.ref(i).tag() == 0xA1;
    }
    // Tested from the highest version down, so an 0xA3 certificate beside an 0xA2 attribute
    // certificate gives 5, not 4.
    if (otherCert || otherCrl) {
        return 5;
    }
    if (attrV2) {
        return 4;
    }
    bool v3Signer = false;
    for (const Signer& s : signers) {
        v3Signer = v3Signer || s.version == 3;
    }
    // Planned signers count like those already in the list.
    for (const SignerPlan& p : plans) {
        v3Signer = v3Signer || p.version == 3;
    }
    return attrV1 || v3Signer || innerOid != szOID_RSA_data ? 3 : 1;
}

Signer& Message::signer_at(DWORD index) {
    if (index >= signers.size()) {
        fail(CRYPT_E_INVALID_INDEX);
    }
    return signers[index];
}

void Message::output(const uint8_t* p, size_t n, bool final) {
    if (!streaming) {
        if (!encoding) {
            content.insert(content.end(), p, p + n);
        }
        return;
    }
    // A final call with n = 0 still enters once, so the callback gets its end mark. With 2.5 GiB
    // and final set, the pieces are 1, 1 and 0.5 GiB, and just the last is flagged final.
    while (n > 0 || final) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
        // Cleared so that an error left by earlier work isn't mistaken for the callback's own.
        CSP_SetLastError(0);
        if (!stream.pfnStreamOutput(stream.pvArg, const_cast<BYTE*>(p), piece,
                                    final && piece == n)) {
            // The caller stopped the stream; its own error, if it set one, is kept.
            if (CSP_GetLastError() == 0) {
                CSP_SetLastError(ERROR_CANCELLED);
            }
            fail_last();
        }
        p += piece;
        n -= piece;
        if (n == 0) {
            break;
        }
    }
}

}  // namespace trv::capi::msg
