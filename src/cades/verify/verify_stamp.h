// The time-stamps of a signer that a verification validates: the earliest valid signature and
// CAdES-C time-stamps, and the archive time-stamps (every one must be valid).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cades/private.h"
#include "cades/stamp/timestamp.h"
#include "cades/verify/verify.h"
#include "tsp/client.h"
#include "util/datetime.h"
#include "validation/checks/stamp_authority.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/referenced.h"

namespace CadesMsgVerifySignatureImplNamespace {

// The time of the earliest valid stamp of one kind and its accuracy (microseconds).
struct VerifiedStamp {
    bool valid = false;
    Trovane::CDateTime time;
    long accuracy = 0;
};

// What one verification of a signer reads once for all of its time-stamps: the signer's
// unsigned attributes, what every stamp's chain store takes from the message, and the evidence
// the signer carries (which each stamp's evidence includes). It belongs to that one verification
// (one thread, one call) and keeps no verdict: each stamp is still validated on its own bytes at
// its own time.
class StampReadings final : private SignerAttributesSource {
public:
    StampReadings(HCRYPTMSG msg, DWORD index)
        : m_msg(msg), m_index(index), m_evidence(msg, index, this) {}
    StampReadings(const StampReadings&) = delete;
    StampReadings& operator=(const StampReadings&) = delete;

    // Whether these are the readings of signer index of msg.
    bool Of(HCRYPTMSG msg, DWORD index) const { return msg == m_msg && index == m_index; }
    // The signer's unsigned attributes; a failure to read them raises, traced under fn (when
    // not null).
    const CRYPT_ATTRIBUTES* UnsignedAttributes(const char* fn);
    // What every stamp's chain store takes from the message: its certificates, and the signer's
    // certificate-values with those of its signature time-stamps (none when they cannot be read).
    const CadesMsgEnhanceSignatureImplNamespace::MessageChainStores& ChainStores();
    SignerEvidence& Evidence() { return m_evidence; }
    // The stamp of a token that is a value of UnsignedAttributes(), imported once in this
    // verification: the same value is the same bytes. An import that failed raises again.
    const Trovane::PKI::TSP::Client::CStamp& Stamp(const CRYPT_ATTR_BLOB& token);

private:
    // The signer's evidence reads UnsignedAttributes() (null when they cannot be read).
    const CRYPT_ATTRIBUTES* SignerUnsignedAttributes() override;

    // Reads the signer's unsigned attributes once; the platform's error when they cannot be read.
    HRESULT ReadUnsigned();

    struct Imported {
        const BYTE* data;
        DWORD size;
        std::unique_ptr<Trovane::PKI::TSP::Client::CStamp> stamp;
        std::exception_ptr failure;
    };
    HCRYPTMSG m_msg;
    DWORD m_index;
    // As the platform wrote them, not cleared first: it writes every octet of the size it gives.
    std::unique_ptr<BYTE[]> m_unsigned;
    DWORD m_unsignedSize = 0;
    bool m_unsignedRead = false;
    std::vector<Imported> m_stamps;
    std::unique_ptr<CadesMsgEnhanceSignatureImplNamespace::MessageChainStores> m_chainStores;
    SignerEvidence m_evidence;
};

// The data a stamp's imprint may cover, in two forms (see ToHashBlobPair): the second, when not
// given, made from the maker the first time a stamp does not match the first form.
class StampedData {
public:
    explicit StampedData(ToHashBlobPair pair) : m_pair(std::move(pair)), m_made(true) {}
    StampedData(Trovane::CBlob first,
                std::function<void(const Trovane::CBlob& first, Trovane::CBlob& second)> makeSecond)
        : m_makeSecond(std::move(makeSecond)), m_made(m_makeSecond == nullptr) {
        m_pair.first = std::move(first);
    }
    StampedData(const StampedData&) = delete;
    StampedData& operator=(const StampedData&) = delete;

    const Trovane::CBlob& First() const { return m_pair.first; }
    const Trovane::CBlob& Second() const {
        if (!m_made) {
            m_makeSecond(m_pair.first, m_pair.second);
            m_made = true;
        }
        return m_pair.second;
    }

private:
    mutable ToHashBlobPair m_pair;
    std::function<void(const Trovane::CBlob& first, Trovane::CBlob& second)> m_makeSecond;
    mutable bool m_made;
};

// The earliest valid stamp of the signer's attributes attrOid over data, each authority's chain
// validated as how asks at time; invalid stamps are skipped. None valid: the one
// reason all of them failed for, or 0x80070490. readings: those of the same signer made earlier
// in this verification (null: read here).
VerifiedStamp GetEarliestStamp(HCRYPTMSG hMsg, DWORD index, const char* attrOid,
                               const StampedData& data, const StampChainValidation& how,
                               const Trovane::CDateTime* time, _CADES_PROXY_PARA* proxy,
                               ReferencedValidationData* evidence,
                               boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                               DWORD flags, StampReadings* readings = nullptr);

// Every archive-time-stamp-v3 of the signer, each validated at the time of the one after it.
VerifiedStamp VerifyArchiveStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                  ReferencedValidationData* evidence,
                                  boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                  DWORD flags, bool valuesRequired,
                                  StampReadings* readings = nullptr);
// The earliest valid CAdES-C time-stamp: against the embedded evidence at the earliest archive
// time when there is one (archiveTime), else online at the present time.
VerifiedStamp VerifyCadesCStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                 ReferencedValidationData* evidence,
                                 boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                 DWORD flags, bool valuesRequired,
                                 const Trovane::CDateTime* archiveTime,
                                 StampReadings* readings = nullptr);
// The earliest valid signature time-stamp, its authority validated at cadesCTime.
VerifiedStamp VerifySignatureStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                    ReferencedValidationData* evidence,
                                    boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                    DWORD flags, const Trovane::CDateTime& cadesCTime,
                                    StampReadings* readings = nullptr);

}  // namespace CadesMsgVerifySignatureImplNamespace

namespace CadesMsgVerifySignatureImplNamespace {

// The archive-time-stamp-v3 tokens of an attribute set in time order, earliest first, after the
// checks of the archive attribute forms.
std::vector<Trovane::CBlob> ArchiveTokensInTimeOrder(const CRYPT_ATTRIBUTES* attrs);

// Where the certificate-values readers put each certificate.
using CertificateSink = std::function<void(const Trovane::CBlob&)>;
// The unsigned attributes of a signature time-stamp token among the signer's own attributes:
// null when it has none; a token that cannot be read as a message raises. token and buffer may
// keep what the result points into.
using TokenAttributes = std::function<const CRYPT_ATTRIBUTES*(
    const CRYPT_ATTR_BLOB& value, ATL2::CCryptMsg& token, ATL::CStringA& buffer)>;
// TokenAttributes by reading the token's bytes as a message.
const CRYPT_ATTRIBUTES* TokenUnsignedAttributes(const CRYPT_ATTR_BLOB& value,
                                                ATL2::CCryptMsg& token, ATL::CStringA& buffer);
// The certificates of a certificate-values value decoded earlier from exactly these bytes (found
// by where they lie); null: decode them.
using DecodedCertificateValues = std::function<const Trovane::CBlobList*(const CRYPT_ATTR_BLOB&)>;
// The certificates of the certificate-values attributes of attrs and, nested, of the signature
// time-stamp tokens among them, in order; tokens reads the signer's own tokens (empty: read them),
// decoded gives values already decoded (empty: none).
void CollectCertificateValues(const CRYPT_ATTRIBUTES* attrs, const CertificateSink& out,
                              const TokenAttributes& tokens,
                              const DecodedCertificateValues& decoded = nullptr);

// The DER of a single-valued attribute of a type the CAdES-C time-stamp covers, composed from its
// value where the encoder would write that value as it stands (a SEQUENCE or SET of definite
// length): the same bytes the encoder gives. False for any other attribute.
bool ComposeCadesCAttribute(const CRYPT_ATTRIBUTE& attr, std::vector<unsigned char>& der);

}  // namespace CadesMsgVerifySignatureImplNamespace
