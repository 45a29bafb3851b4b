// Work counters: how much of each kind of work was done since the thread (or, for the events that
// count for the whole process, the process) began. Tests bound a call's work by the difference of
// a counter before and after it, never by time. Counting is one increment of a slot of the
// calling thread's own, for the process-wide events too (a read sums every thread's); the header
// needs only the standard library, so every room of the platform and of the system may include it.
// Only the test and benchmark builds count (TRV_WORK_COUNTERS=1, set by the build option of that
// name): elsewhere Count is an empty call that leaves no code, symbol or thread-local behind, and
// nothing reads the counts.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef TRV_WORK_COUNTERS
#define TRV_WORK_COUNTERS 0
#endif

#if TRV_WORK_COUNTERS
#include <atomic>
#include <new>
#endif

namespace trv::work {

enum class Event : unsigned {
    // ASN.1 runtime
    kAsn1ItemsDecoded,  // calls of asn1rt::decodeItemBytes

    // Certificates, CRLs and stores
    kNamesComparedOnHeap,  // name comparisons (and names over 512 bytes) that took heap memory:
                           // those of names the decoder reads
    kElementsParsed,       // certificates and CRLs parsed (not found among the kept parses)
    kParseKeyBytesHashed,  // bytes of encodings hashed to look up kept parses (a bounded sample)
    kStoreAddComparisons,  // SHA-1 comparisons made by additions to stores
    kStoreMemberCopies,    // copies of a collection's member list (finds and enumerations: none)
    kStoreWalkSegments,    // stores that finds and enumerations listed to walk (a walk of one
                           // memory or system store lists none)
    kStoreListsLocked,     // lists of stores whose lock a find or enumeration took to read them
    kSystemStoreStamps,    // stamps of system store directories taken or checked
    kSystemStoreSyscalls,  // system calls that the stamps and their checks made

    // Providers and messages
    kProviderAcquires,    // provider contexts acquired (and a kept default's first acquisition)
    kDecodeWalkedOctets,  // octets the message decoder's walks over element headers and
                          // end-of-contents read
    kDigestContextsMade,  // digest contexts allocated (not taken from the thread's pool)

    // The system's frame
    kCertStoreOpens,        // stores opened by ATL2::CCertStore::Open
    kSignedAttributeReads,  // signers' signed attributes read by ExtractSignedAttributes
    kSignerCertIdReads,     // signing-certificate attributes decoded
    kIssuerSerialsRead,     // issuer-serial pairs read from a certificate (rather than found kept)

    // Time-stamp client
    kTokenReads,            // token messages parsed from their bytes
    kStampAuthorityHashes,  // certificates hashed to be matched against a token's
                            // signing-certificate reference
    kStampAttributeReads,   // attribute arrays asked of an opened token (rather than kept)
    kStampStoreOpens,       // certificate stores the stamps opened for their tokens' certificates

    // OCSP client
    kOcspResponseDecodes,          // OCSPResponse messages decoded
    kOcspSignatureKeysBuilt,       // keys of verified signatures built for the process's set
    kOcspResponseSignatureChecks,  // response signatures checked
    kOcspResponderCandidates,      // certificates the responder searches asked their stores for
    kOcspCertIdKeys,               // CertIDs looked up in the process's cache by their bytes' key
    kOcspRequestsEncoded,          // requests encoded (made to be sent or exported)

    // Validation engine
    kEngineTraceChecks,         // level checks of the engine's and chain policies' contexts
    kOcspSettingReads,          // reads of the allowed OCSP-after-stamp time setting
    kOcspResponderValidations,  // responders' chains validated for OCSP responses
    kEvidenceReads,             // signers' evidence attributes read by ExtractAttributes
    kEvidenceCandidates,        // certificates listed as candidates of a reference search
    kEvidenceReferences,        // references brought to the form their search compares
    kEvidenceCopies,            // lists of evidence copied rather than moved or changed in place
    kEvidenceStoreLookups,      // referenced certificates looked for among the embedded ones
    kEvidenceCertIdsTaken,      // identifiers of candidates a certificate search took (a hash
                                // each, unless the process kept it)

    // CAdES and XAdES
    kCadesCAttributeEncodings,  // attribute encodings the CAdES-C time-stamp input was made of
    kCanonicalWork,             // nodes visited and namespace bindings examined by the canonical
                                // writer
    kNodeSetWork,               // nodes the XML transforms' own node-set code walked or listed:
                                // the text of a set a Base64 transform reads, the XPath
                                // transform's every-node set

    // HTTP client
    kBackoffLookups,  // origins looked up in the shared set of backed-off ones (an address this
                      // thread was told is backed off, asked about again while that holds: none)

    // The events from here on count the work of every thread of the process: work a call may
    // hand to another thread, or that tests count across threads.
    kProcessWide,

    // Certificates, CRLs, stores and providers
    kRefusedContextFrees = kProcessWide,  // context frees refused: one freed twice or not owned
    kContextSlotsMade,        // certificate and CRL context slots handed out for the first time
                              // (rather than one a freed context left)
    kSystemStoreHomePaths,    // directories of system stores worked out from the platform home
    kSystemSlotsScanned,      // slots of system stores visited to find kept contents to drop
    kContainerKeyParses,      // private keys parsed from container files
    kVerifyContextsPrepared,  // verification contexts prepared from nothing (one per digest)
    kSignContextsPooled,      // signature contexts of GOST keys put in their key's pool
    kSignContextsUnpooled,    // such contexts taken out of a pool again, or freed with it
    kVerifyContextsPooled,    // verification contexts of GOST keys put in their key's pool
    kVerifyContextsUnpooled,  // such contexts taken out of a pool again, or freed with it
    kPublicKeyDecodes,        // public keys decoded from their bytes (not found kept)
    kCrlSignatureChecks,      // checks of a CRL's signature made by a CRL verdict

    // Chains
    kSystemStoreSetsOpened,    // system store sets chain builds opened
    kChainNodesMade,           // certificates a build looked at as issuer candidates or ends
    kChainAnchorLookups,       // look-ups of them in root stores
    kChainSourceStoresListed,  // memory and system stores a build took its sources from (once
                               // per build)
    kChainKeyIdsComputed,      // candidates' key identifiers computed from their extensions
                               // rather than taken from what was read of their bytes before
    kChainSignatureChecks,     // issuers' signatures on certificates checked by builds (not
                               // found among the verdicts kept)
    kChainVerdictKeyBytes,     // bytes of the keys hashed to find or keep such verdicts
    kChainExtensionDecodes,    // extension values the platform's chain checks decoded
    kChainPoliciesRead,        // policy extensions read from a certificate
    kChainFactsRead,           // certificates whose facts were read (not found kept)
    kChainEnginesMade,         // chain engines made (CertCreateCertificateChainEngine)
    kOidModuleReferences,      // module references taken for OID function addresses (an
                               // address the process installed takes none)

    // The system
    kOcspDetachedCopies,             // certificates the OCSP client copied out of their store
    kRevocationCheckerClones,        // revocation checkers made by cloning a prototype
    kChainPolicyExtensionDecodes,    // decodes of extensions by the library's chain policies
    kChainPolicyRegistrationChecks,  // registrations of the chain policies that looked at each
    kExponentOneKeysMade,            // RSA key pairs made for the XML backend's plain key imports

    kCount
};

#if TRV_WORK_COUNTERS

constexpr size_t kThreadSlots = static_cast<size_t>(Event::kProcessWide);
constexpr size_t kProcessSlots = static_cast<size_t>(Event::kCount) - kThreadSlots;

// One slot per event; constant-initialised, so a read or an increment is a plain access.
inline thread_local uint64_t t_counts[kThreadSlots] = {};

// The process-wide events: each thread counts in a block of its own, written by that thread alone
// (threads counting at once pass no line around), and a read sums every block. Blocks are never
// freed: a thread that ends leaves its block with its counts for the next thread that starts.
struct alignas(64) ProcessBlock {
    std::atomic<uint64_t> n[kProcessSlots] = {};
    std::atomic<bool> owned{true};
    ProcessBlock* next = nullptr;  // fixed before the block is listed
};
inline std::atomic<ProcessBlock*> g_blocks{nullptr};
// Counts of threads whose block is gone already (a count from a destructor at thread exit) or
// could not be made.
struct alignas(64) ProcessSlot {
    std::atomic<uint64_t> n{0};
};
inline ProcessSlot g_unblocked[kProcessSlots];

inline thread_local ProcessBlock* t_block = nullptr;
inline thread_local bool t_blockGone = false;
// Hands the thread's block on when the thread ends.
struct BlockOwner {
    ProcessBlock* block = nullptr;
    ~BlockOwner() {
        if (block != nullptr) {
            t_block = nullptr;
            t_blockGone = true;
            block->owned.store(false, std::memory_order_release);
        }
    }
};
inline thread_local BlockOwner t_blockOwner;

// The calling thread's block: one an ended thread left, or a new one; null at thread exit or
// without memory.
inline ProcessBlock* TakeBlock() noexcept {
    if (t_blockGone) {
        return nullptr;
    }
    ProcessBlock* block = nullptr;
    for (ProcessBlock* b = g_blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
        bool owned = false;
        if (!b->owned.load(std::memory_order_relaxed) &&
            b->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
            block = b;
            break;
        }
    }
    if (block == nullptr) {
        block = new (std::nothrow) ProcessBlock;
        if (block == nullptr) {
            return nullptr;
        }
        block->next = g_blocks.load(std::memory_order_relaxed);
        while (!g_blocks.compare_exchange_weak(block->next, block, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }
    t_blockOwner.block = block;
    t_block = block;
    return block;
}

// Counts n events of this kind.
inline void Count(Event e, uint64_t n = 1) noexcept {
    const size_t i = static_cast<size_t>(e);
    if (i < kThreadSlots) {
        t_counts[i] += n;
        return;
    }
    ProcessBlock* block = t_block != nullptr ? t_block : TakeBlock();
    if (block != nullptr) {
        std::atomic<uint64_t>& slot = block->n[i - kThreadSlots];
        slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
        g_unblocked[i - kThreadSlots].n.fetch_add(n, std::memory_order_relaxed);
    }
}

// Events of this kind counted so far.
inline uint64_t Read(Event e) noexcept {
    const size_t i = static_cast<size_t>(e);
    if (i < kThreadSlots) {
        return t_counts[i];
    }
    uint64_t sum = g_unblocked[i - kThreadSlots].n.load(std::memory_order_relaxed);
    for (ProcessBlock* b = g_blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
        sum += b->n[i - kThreadSlots].load(std::memory_order_relaxed);
    }
    return sum;
}

#else

// Inlined at every optimisation level, so that not even a debug build keeps a copy.
[[gnu::always_inline]] inline void Count(Event, uint64_t = 1) noexcept {}

#endif

}  // namespace trv::work
