// Contexts, lists, buffers and the generic walks (copy, validation, encode, decode) over the
// templates of the type library.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "asn1rt/prim_desc.h"
#include "asn1rt/received.h"
#include "asn1rt/tmpl.h"
#include "support/work.h"

struct ASN1CtxtImpl {
    struct Block {
        unsigned char* data;
        size_t size;
        size_t used;  // what was handed out, the only part that can hold decoded values
    };
    std::vector<Block> blocks;
    size_t current = 0;  // index of the block small allocations come from, when left != 0
    unsigned char* cur = nullptr;
    size_t left = 0;
    std::vector<std::pair<void*, void (*)(void*)>> adopted;
};

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kBlockSize = 8192;

// A thread keeps a few released contexts, each with its first block, for the next ones: a
// decode makes and drops a context per call, and an 8 KiB block taken and given back each time
// made the allocator merge its free lists over and over. A kept block is wiped like any other,
// and poisoned for the address sanitizer until it is handed out again.
constexpr int kKept = 8;
constexpr size_t kKeptLists = 64;  // a context whose lists grew longer is not kept

struct KeptContexts {
    ASN1CtxtImpl* items[kKept];
    int count;
    bool closed;  // the thread is ending: nothing more is kept
};
thread_local KeptContexts t_kept;  // trivially destructible: still usable while the thread ends

void destroyImpl(ASN1CtxtImpl* impl) {
    for (auto& b : impl->blocks) {
        ASAN_UNPOISON_MEMORY_REGION(b.data, b.size);
        OPENSSL_free(b.data);
    }
    delete impl;
}

struct KeptContextsDrain {
    ~KeptContextsDrain() {
        t_kept.closed = true;
        while (t_kept.count > 0) {
            destroyImpl(t_kept.items[--t_kept.count]);
        }
    }
};
thread_local KeptContextsDrain t_keptDrain;

// Empties a context for reuse, keeping its first block of the usual size (wiped and poisoned);
// false when it is not worth keeping.
bool resetForReuse(ASN1CtxtImpl* impl) {
    if (impl->blocks.capacity() > kKeptLists || impl->adopted.capacity() > kKeptLists) {
        return false;
    }
    unsigned char* kept = nullptr;
    for (auto& b : impl->blocks) {
        if (kept == nullptr && b.size == kBlockSize) {
            kept = b.data;
        } else {
            ASAN_UNPOISON_MEMORY_REGION(b.data, b.size);
            OPENSSL_free(b.data);
        }
    }
    impl->blocks.clear();
    impl->adopted.clear();
    impl->current = 0;
    impl->cur = nullptr;
    impl->left = 0;
    if (kept != nullptr) {
        impl->blocks.push_back({kept, kBlockSize, 0});  // within the capacity: no allocation
        impl->cur = kept;
        impl->left = kBlockSize;
        ASAN_POISON_MEMORY_REGION(kept, kBlockSize);
    }
    return true;
}

void releaseImpl(ASN1CtxtImpl* impl) {
    for (auto it = impl->adopted.rbegin(); it != impl->adopted.rend(); ++it) {
        it->second(it->first);
    }
    // Decoded structures may hold key material in transit; wipe what was handed out before
    // giving memory back (explicit_bzero: a memset the compiler may not drop).
    for (auto& b : impl->blocks) {
        explicit_bzero(b.data, b.used);
    }
    KeptContexts& kept = t_kept;
    if (!kept.closed && kept.count < kKept && resetForReuse(impl)) {
        (void)&t_keptDrain;  // registers the drain for this thread's end
        kept.items[kept.count++] = impl;
        return;
    }
    destroyImpl(impl);
}

ASN1CtxtImpl* takeImpl() {
    KeptContexts& kept = t_kept;
    if (kept.count > 0) {
        return kept.items[--kept.count];
    }
    return new (std::nothrow) ASN1CtxtImpl();
}

// Lists given back by released contexts, emptied, for the next ones on this thread: a decode
// makes a list for every SEQUENCE OF and SET OF it meets, and each new one took two allocations
// (the list and its first slots) and two frees. Long lists are not kept.
constexpr int kKeptListCount = 256;
constexpr int kKeptListLength = 64;

struct KeptLists {
    OPENSSL_STACK* items[kKeptListCount];
    int count;
    bool closed;  // the thread is ending: nothing more is kept
};
thread_local KeptLists t_keptLists;  // trivially destructible, like t_kept

struct KeptListsDrain {
    ~KeptListsDrain() {
        t_keptLists.closed = true;
        while (t_keptLists.count > 0) {
            OPENSSL_sk_free(t_keptLists.items[--t_keptLists.count]);
        }
    }
};
thread_local KeptListsDrain t_keptListsDrain;

void freeStack(void* sk) {
    auto* list = static_cast<OPENSSL_STACK*>(sk);
    KeptLists& kept = t_keptLists;
    if (!kept.closed && kept.count < kKeptListCount && OPENSSL_sk_num(list) <= kKeptListLength) {
        OPENSSL_sk_zero(list);
        OPENSSL_sk_set_cmp_func(list, nullptr);
        (void)&t_keptListsDrain;  // registers the drain for this thread's end
        kept.items[kept.count++] = list;
        return;
    }
    OPENSSL_sk_free(list);
}

OPENSSL_STACK* newStack() {
    KeptLists& kept = t_keptLists;
    if (kept.count > 0) {
        return kept.items[--kept.count];
    }
    return OPENSSL_sk_new_null();
}

}  // namespace

ASN1CTXT::~ASN1CTXT() {
    rtFreeContext(this);
}

int32_t rtErrToHResult(int status) {
    if (status >= 0) {
        return 0;
    }
    return status == ASN_E_NOMEM ? ASN1RT_HR_MEMORY : ASN1RT_HR_CODING;
}

int rtInitContext(ASN1CTXT* ctxt) {
    if (ctxt == nullptr) {
        return ASN_E_INVPARAM;
    }
    rtFreeContext(ctxt);
    ctxt->impl = takeImpl();
    return ctxt->impl != nullptr ? ASN_OK : ASN_E_NOMEM;
}

void rtFreeContext(ASN1CTXT* ctxt) {
    if (ctxt != nullptr && ctxt->impl != nullptr) {
        releaseImpl(ctxt->impl);
        ctxt->impl = nullptr;
    }
}

bool rtContextIsInit(const ASN1CTXT* ctxt) {
    return ctxt != nullptr && ctxt->impl != nullptr;
}

void* rtMemHeapAlloc(ASN1CTXT* ctxt, size_t n) {
    if (ctxt == nullptr || ctxt->impl == nullptr || n > (size_t)1 << 40) {
        return nullptr;
    }
    ASN1CtxtImpl* impl = ctxt->impl;
    size_t need = (n + kAlign - 1) & ~(kAlign - 1);
    if (need == 0) {
        need = kAlign;
    }
    if (need > impl->left) {
        size_t size = need > kBlockSize / 2 ? need : kBlockSize;
        auto* data = static_cast<unsigned char*>(OPENSSL_malloc(size));
        if (data == nullptr) {
            return nullptr;
        }
        try {
            impl->blocks.push_back({data, size, size != kBlockSize ? size : 0});
        } catch (const std::bad_alloc&) {
            OPENSSL_free(data);
            return nullptr;
        }
        if (size != kBlockSize) {
            // A large allocation gets a block of its own; the current block stays in use.
            return data;
        }
        impl->current = impl->blocks.size() - 1;
        impl->cur = data;
        impl->left = size;
    }
    impl->blocks[impl->current].used += need;
    void* p = impl->cur;
    ASAN_UNPOISON_MEMORY_REGION(p, need);
    impl->cur += need;
    impl->left -= need;
    return p;
}

void* rtMemHeapAllocZ(ASN1CTXT* ctxt, size_t n) {
    void* p = rtMemHeapAlloc(ctxt, n);
    if (p != nullptr) {
        std::memset(p, 0, n);
    }
    return p;
}

unsigned char* rtMemHeapDup(ASN1CTXT* ctxt, const void* data, size_t n) {
    auto* p = static_cast<unsigned char*>(rtMemHeapAlloc(ctxt, n));
    if (p != nullptr && n != 0) {
        std::memcpy(p, data, n);
    }
    return p;
}

char* rtMemHeapStrDup(ASN1CTXT* ctxt, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(text) + 1;
    return reinterpret_cast<char*>(rtMemHeapDup(ctxt, text, n));
}

int rtCtxtAdopt(ASN1CTXT* ctxt, void* object, void (*freeFn)(void*)) {
    if (ctxt == nullptr || ctxt->impl == nullptr || freeFn == nullptr) {
        return ASN_E_INVPARAM;
    }
    try {
        ctxt->impl->adopted.emplace_back(object, freeFn);
    } catch (const std::bad_alloc&) {
        freeFn(object);
        return ASN_E_NOMEM;
    }
    return ASN_OK;
}

int rtSeqOfInit(ASN1CTXT* ctxt, ASN1TSeqOfList* list) {
    if (list == nullptr) {
        return ASN_E_INVPARAM;
    }
    OPENSSL_STACK* sk = newStack();
    if (sk == nullptr) {
        return ASN_E_NOMEM;
    }
    int st = rtCtxtAdopt(ctxt, sk, freeStack);
    if (st != ASN_OK) {
        return st;
    }
    *list = sk;
    return ASN_OK;
}

int rtSeqOfAppend(ASN1CTXT* ctxt, ASN1TSeqOfList* list, const void* element) {
    if (list == nullptr) {
        return ASN_E_INVPARAM;
    }
    if (*list == nullptr) {
        int st = rtSeqOfInit(ctxt, list);
        if (st != ASN_OK) {
            return st;
        }
    }
    return OPENSSL_sk_push(*list, element) > 0 ? ASN_OK : ASN_E_NOMEM;
}

size_t rtSeqOfCount(const ASN1TSeqOfList list) {
    int n = list == nullptr ? 0 : OPENSSL_sk_num(list);
    return n > 0 ? (size_t)n : 0;
}

void* rtSeqOfGet(const ASN1TSeqOfList list, size_t index) {
    if (index >= rtSeqOfCount(list)) {
        return nullptr;
    }
    return OPENSSL_sk_value(list, (int)index);
}

ASN1MessageBuffer::ASN1MessageBuffer() {
    // A context that cannot be set up shows as uninitialised; every operation then fails.
    rtInitContext(&m_ctxt);
}

ASN1MessageBuffer::~ASN1MessageBuffer() = default;

namespace asn1rt {

thread_local ASN1CTXT* t_decodeArena = nullptr;

namespace {

const ASN1_ITEM* itemOf(const ASN1_TEMPLATE* tt) {
    return resolveItem(ASN1_ITEM_ptr(tt->item));
}

bool isItemTemplate(const ASN1_ITEM* it) {
    return it->itype == ASN1_ITYPE_PRIMITIVE && it->templates != nullptr;
}

// Whether a value of `it` lives in a pointer slot (texts, item templates) or in storage.
bool isSlotItem(const ASN1_ITEM* it) {
    if (isItemTemplate(it)) {
        return true;
    }
    const PrimDesc* d = primDesc(it);
    return d != nullptr && d->slot;
}

size_t storageSize(const ASN1_ITEM* it) {
    if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
        return (size_t)it->size;
    }
    const PrimDesc* d = primDesc(it);
    return d != nullptr ? d->size : 0;
}

unsigned char* at(void* base, size_t off) {
    return static_cast<unsigned char*>(base) + off;
}
const unsigned char* at(const void* base, size_t off) {
    return static_cast<const unsigned char*>(base) + off;
}

int copyValue(ASN1CTXT* ctxt, const ASN1_ITEM* it, const void* src, void* dst, int depth);

int copyField(ASN1CTXT* ctxt, const ASN1_TEMPLATE* tt, const void* src, void* dst, int depth) {
    const ASN1_ITEM* it = itemOf(tt);
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        auto* srcSk = *static_cast<OPENSSL_STACK* const*>(src);
        auto* dstSk = static_cast<ASN1TSeqOfList*>(dst);
        *dstSk = nullptr;
        if (srcSk == nullptr) {
            return ASN_OK;
        }
        int st = rtSeqOfInit(ctxt, dstSk);
        if (st != ASN_OK) {
            return st;
        }
        for (int i = 0; i < OPENSSL_sk_num(srcSk); ++i) {
            const void* e = OPENSSL_sk_value(srcSk, i);
            void* ne = nullptr;
            if (isSlotItem(it)) {
                st = copyValue(ctxt, it, &e, &ne, depth + 1);
            } else if (e != nullptr) {
                ne = rtMemHeapAllocZ(ctxt, storageSize(it));
                st = ne == nullptr ? ASN_E_NOMEM : copyValue(ctxt, it, e, ne, depth + 1);
            }
            if (st != ASN_OK) {
                return st;
            }
            if (OPENSSL_sk_push(*dstSk, ne) <= 0) {
                return ASN_E_NOMEM;
            }
        }
        return ASN_OK;
    }
    if ((tt->flags & ASN1_TFLG_EMBED) || isSlotItem(it)) {
        return copyValue(ctxt, it, src, dst, depth + 1);
    }
    const void* s = *static_cast<const void* const*>(src);
    void** d = static_cast<void**>(dst);
    *d = nullptr;
    if (s == nullptr) {
        return ASN_OK;
    }
    void* n = rtMemHeapAllocZ(ctxt, storageSize(it));
    if (n == nullptr) {
        return ASN_E_NOMEM;
    }
    int st = copyValue(ctxt, it, s, n, depth + 1);
    if (st == ASN_OK) {
        *d = n;
    }
    return st;
}

constexpr int kMaxWalkDepth = 64;

int copyValue(ASN1CTXT* ctxt, const ASN1_ITEM* it, const void* src, void* dst, int depth) {
    if (depth > kMaxWalkDepth) {
        return ASN_E_TOODEEP;
    }
    if (isItemTemplate(it)) {
        return copyField(ctxt, it->templates, src, dst, depth);
    }
    if (const PrimDesc* d = primDesc(it)) {
        return d->copy(ctxt, src, dst);
    }
    if (it->itype == ASN1_ITYPE_SEQUENCE) {
        std::memset(dst, 0, (size_t)it->size);
        for (long i = 0; i < it->tcount; ++i) {
            const ASN1_TEMPLATE* tt = it->templates + i;
            int st = copyField(ctxt, tt, at(src, tt->offset), at(dst, tt->offset), depth);
            if (st != ASN_OK) {
                return st;
            }
        }
        if (const ItemHook* h = itemHook(it)) {
            h->normalize(dst);
        }
        return ASN_OK;
    }
    if (it->itype == ASN1_ITYPE_CHOICE) {
        std::memset(dst, 0, (size_t)it->size);
        int sel = *reinterpret_cast<const int*>(at(src, (size_t)it->utype));
        *reinterpret_cast<int*>(at(dst, (size_t)it->utype)) = sel;
        if (sel < 0 || sel >= it->tcount) {
            return ASN_OK;
        }
        const ASN1_TEMPLATE* tt = it->templates + sel;
        return copyField(ctxt, tt, at(src, tt->offset), at(dst, tt->offset), depth);
    }
    return ASN_E_INVPARAM;
}

// ---- decoding into the context ------------------------------------------------------------------
// OpenSSL's decoder reads every input, so that what it accepts and refuses stays as it is, but the
// structures it makes and the values in them come from the decoding context (structureCallback
// and the primitive items), and nothing of them is freed one by one. Only OpenSSL's lists are
// its own allocations: the context takes each over as the structure holding it is complete, and
// when the decode fails, OpenSSL frees them with its tree and the context lets go of them again.

// Registers a list with ctxt; unlike rtCtxtAdopt it leaves the list alone when that fails.
bool adoptList(ASN1CTXT* ctxt, void* sk) {
    try {
        ctxt->impl->adopted.emplace_back(sk, freeStack);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Adopts a list a complete value holds, with the lists that are its elements.
bool adoptListField(ASN1CTXT* ctxt, const ASN1_TEMPLATE* tt, OPENSSL_STACK* sk) {
    if (sk == nullptr) {
        return true;
    }
    const ASN1_ITEM* it = itemOf(tt);
    if (isItemTemplate(it) && (it->templates->flags & ASN1_TFLG_SK_MASK) != 0) {
        for (int i = 0; i < OPENSSL_sk_num(sk); ++i) {
            auto* e = static_cast<OPENSSL_STACK*>(OPENSSL_sk_value(sk, i));
            if (!adoptListField(ctxt, it->templates, e)) {
                return false;
            }
        }
    }
    return adoptList(ctxt, sk);
}

// Adopts the lists a structure holds directly, once OpenSSL has decoded all of it.
bool adoptStructureLists(ASN1CTXT* ctxt, const ASN1_ITEM* it, void* v) {
    if (it->itype == ASN1_ITYPE_CHOICE) {
        int sel = *reinterpret_cast<const int*>(at(v, (size_t)it->utype));
        if (sel < 0 || sel >= it->tcount) {
            return true;
        }
        const ASN1_TEMPLATE* tt = it->templates + sel;
        return (tt->flags & ASN1_TFLG_SK_MASK) == 0 ||
               adoptListField(ctxt, tt, *reinterpret_cast<OPENSSL_STACK**>(at(v, tt->offset)));
    }
    for (long i = 0; i < it->tcount; ++i) {
        const ASN1_TEMPLATE* tt = it->templates + i;
        if ((tt->flags & ASN1_TFLG_SK_MASK) != 0 &&
            !adoptListField(ctxt, tt, *reinterpret_cast<OPENSSL_STACK**>(at(v, tt->offset)))) {
            return false;
        }
    }
    return true;
}

void releaseValueLists(const ASN1_ITEM* it, void* v);

// Frees the lists under one field of a tree that is given up, inner lists first.
void releaseFieldLists(const ASN1_TEMPLATE* tt, void* field) {
    const ASN1_ITEM* it = itemOf(tt);
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        auto* sk = *static_cast<OPENSSL_STACK**>(field);
        if (sk == nullptr) {
            return;
        }
        if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
            for (int i = 0; i < OPENSSL_sk_num(sk); ++i) {
                if (void* e = OPENSSL_sk_value(sk, i)) {
                    releaseValueLists(it, e);
                }
            }
        } else if (isItemTemplate(it)) {
            for (int i = 0; i < OPENSSL_sk_num(sk); ++i) {
                void* e = OPENSSL_sk_value(sk, i);
                releaseValueLists(it, &e);
            }
        }
        OPENSSL_sk_free(sk);
        *static_cast<OPENSSL_STACK**>(field) = nullptr;
        return;
    }
    if ((tt->flags & ASN1_TFLG_EMBED) || isItemTemplate(it)) {
        releaseValueLists(it, field);
    } else if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
        if (void* p = *static_cast<void**>(field)) {
            releaseValueLists(it, p);
        }
    }
}

void releaseValueLists(const ASN1_ITEM* it, void* v) {
    if (isItemTemplate(it)) {
        releaseFieldLists(it->templates, v);
    } else if (it->itype == ASN1_ITYPE_SEQUENCE) {
        for (long i = 0; i < it->tcount; ++i) {
            const ASN1_TEMPLATE* tt = it->templates + i;
            releaseFieldLists(tt, at(v, tt->offset));
        }
    } else if (it->itype == ASN1_ITYPE_CHOICE) {
        int sel = *reinterpret_cast<const int*>(at(v, (size_t)it->utype));
        if (sel >= 0 && sel < it->tcount) {
            const ASN1_TEMPLATE* tt = it->templates + sel;
            releaseFieldLists(tt, at(v, tt->offset));
        }
    }
}

// Whether a structure of `it` embeds a CHOICE or a structure (initEmbedded has work to do).
bool embedsStructures(const ASN1_ITEM* it) {
    for (long i = 0; i < it->tcount; ++i) {
        const ASN1_TEMPLATE* tt = it->templates + i;
        if ((tt->flags & ASN1_TFLG_EMBED) != 0 && (tt->flags & ASN1_TFLG_SK_MASK) == 0) {
            const ASN1_ITEM* f = itemOf(tt);
            if (f->itype == ASN1_ITYPE_CHOICE || f->itype == ASN1_ITYPE_SEQUENCE) {
                return true;
            }
        }
    }
    return false;
}

// Fact(it) of the items a thread meets, found once per item: items are static tables of the
// program, so what they answer never changes. Past kSlots items it is asked each time.
template <bool (*Fact)(const ASN1_ITEM*), size_t kSlots>
bool knownOnThread(const ASN1_ITEM* it) {
    struct Known {
        const ASN1_ITEM* item;
        bool fact;
    };
    thread_local Known t_known[kSlots];
    size_t h = (reinterpret_cast<uintptr_t>(it) >> 4) % kSlots;
    for (size_t i = 0; i < kSlots; ++i, h = (h + 1) % kSlots) {
        if (t_known[h].item == it) {
            return t_known[h].fact;
        }
        if (t_known[h].item == nullptr) {
            t_known[h] = {it, Fact(it)};
            return t_known[h].fact;
        }
    }
    return Fact(it);
}

// embedsStructures of the structures a thread makes: every new structure asks.
bool embedsStructuresKnown(const ASN1_ITEM* it) {
    return knownOnThread<embedsStructures, 128>(it);
}

// What OpenSSL sets up in a new structure beyond zeros: no alternative chosen in the CHOICEs it
// embeds (an absent one keeps that mark).
void initEmbedded(const ASN1_ITEM* it, void* v) {
    for (long i = 0; i < it->tcount; ++i) {
        const ASN1_TEMPLATE* tt = it->templates + i;
        if ((tt->flags & ASN1_TFLG_EMBED) == 0 || (tt->flags & ASN1_TFLG_SK_MASK) != 0) {
            continue;
        }
        const ASN1_ITEM* f = itemOf(tt);
        if (f->itype == ASN1_ITYPE_CHOICE) {
            *reinterpret_cast<int*>(at(v, tt->offset + (size_t)f->utype)) = -1;
        } else if (f->itype == ASN1_ITYPE_SEQUENCE) {
            initEmbedded(f, at(v, tt->offset));
        }
    }
}

// Whether every structure and primitive of `it` comes from the runtime's own templates, so that a
// decode can place all of it in the context. Items a caller declares with OpenSSL's plain macros
// are decoded by OpenSSL alone and then copied.
bool inContextItem(const ASN1_ITEM* it, int depth) {
    if (depth > kMaxWalkDepth) {
        return false;
    }
    it = resolveItem(it);
    if (it->itype == ASN1_ITYPE_PRIMITIVE && it->templates == nullptr) {
        return primDesc(it) != nullptr;
    }
    if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
        const auto* aux = static_cast<const ASN1_AUX*>(it->funcs);
        if (aux == nullptr || aux->asn1_cb != structureCallback) {
            return false;
        }
    } else if (!isItemTemplate(it)) {
        return false;
    }
    const long count = isItemTemplate(it) ? 1 : it->tcount;
    for (long i = 0; i < count; ++i) {
        if (!inContextItem(itemOf(it->templates + i), depth + 1)) {
            return false;
        }
    }
    return true;
}

bool inContextRoot(const ASN1_ITEM* it) {
    return inContextItem(it, 0);
}

// inContextItem of the items a thread decodes, found once.
bool decodesInContext(const ASN1_ITEM* it) {
    return knownOnThread<inContextRoot, 256>(it);
}

// Makes the decoding context the home of what a decode on this thread allocates.
class DecodeArena {
public:
    explicit DecodeArena(ASN1CTXT* ctxt) : m_saved(t_decodeArena) { t_decodeArena = ctxt; }
    ~DecodeArena() { t_decodeArena = m_saved; }
    DecodeArena(const DecodeArena&) = delete;
    DecodeArena& operator=(const DecodeArena&) = delete;

private:
    ASN1CTXT* m_saved;
};

}  // namespace

int structureCallback(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void*) {
    ASN1CTXT* arena = t_decodeArena;
    if (arena == nullptr) {
        return 1;
    }
    switch (operation) {
        case ASN1_OP_NEW_PRE: {
            void* p = rtMemHeapAllocZ(arena, (size_t)it->size);
            if (p == nullptr) {
                return 0;
            }
            if (it->itype == ASN1_ITYPE_CHOICE) {
                *reinterpret_cast<int*>(at(p, (size_t)it->utype)) = -1;
            } else if (embedsStructuresKnown(it)) {
                initEmbedded(it, p);
            }
            *pval = static_cast<ASN1_VALUE*>(p);
            return 2;  // made here: OpenSSL neither allocates nor fills it
        }
        case ASN1_OP_FREE_PRE:
            if (*pval != nullptr) {
                releaseValueLists(it, *pval);
            }
            *pval = nullptr;
            return 2;  // the structure stays in the context
        case ASN1_OP_D2I_POST:
            if (const ItemHook* h = itemHook(it)) {
                h->normalize(*pval);
            }
            return adoptStructureLists(arena, it, *pval) ? 1 : 0;
        default:
            return 1;
    }
}

namespace {

// Set by the validation walk when a value must be normalised (copied) before encoding.
thread_local bool t_needsNormalize = false;

int validateValue(const ASN1_ITEM* it, const void* v, int depth);

// An open type under an IMPLICIT tag is written as stored, header included: the stored tag must be
// the field's, or the encoding would carry another tag than the one its reader looks for.
int checkImplicitOpenType(const ASN1_TEMPLATE* tt, const ASN1_ITEM* it, const void* v) {
    if ((tt->flags & ASN1_TFLG_IMPTAG) == 0 || it != TOpenTypeSeq_it()) {
        return ASN_OK;
    }
    const auto* o = static_cast<const ASN1TOpenType*>(v);
    ASN1TagInfo info;
    if (o->data == nullptr || rtReadTLV(o->data, o->numocts, &info) != ASN_OK ||
        info.tagClass != (int)(tt->flags & ASN1_TFLG_TAG_CLASS) || info.tag != tt->tag) {
        return ASN_E_ENCFAIL;
    }
    return ASN_OK;
}

int validateField(const ASN1_TEMPLATE* tt, const void* f, int depth) {
    const ASN1_ITEM* it = itemOf(tt);
    const bool optional = (tt->flags & ASN1_TFLG_OPTIONAL) != 0;
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        auto* sk = *static_cast<OPENSSL_STACK* const*>(f);
        if (sk == nullptr) {
            return optional ? ASN_OK : ASN_E_ENCFAIL;
        }
        for (int i = 0; i < OPENSSL_sk_num(sk); ++i) {
            const void* e = OPENSSL_sk_value(sk, i);
            int st;
            if (isSlotItem(it)) {
                st = validateValue(it, &e, depth + 1);
            } else {
                st = e == nullptr ? ASN_E_ENCFAIL : validateValue(it, e, depth + 1);
            }
            if (st != ASN_OK) {
                return st;
            }
        }
        return ASN_OK;
    }
    if (tt->flags & ASN1_TFLG_EMBED) {
        int st = validateValue(it, f, depth + 1);
        return st != ASN_OK ? st : checkImplicitOpenType(tt, it, f);
    }
    if (isSlotItem(it)) {
        // An empty slot of an OPTIONAL member is absent, for texts and named lists alike.
        if (optional && *static_cast<const void* const*>(f) == nullptr) {
            return ASN_OK;
        }
        return validateValue(it, f, depth + 1);
    }
    const void* p = *static_cast<const void* const*>(f);
    if (p == nullptr) {
        return optional ? ASN_OK : ASN_E_ENCFAIL;
    }
    int st = validateValue(it, p, depth + 1);
    return st != ASN_OK ? st : checkImplicitOpenType(tt, it, p);
}

int validateValue(const ASN1_ITEM* it, const void* v, int depth) {
    if (depth > kMaxWalkDepth) {
        return ASN_E_TOODEEP;
    }
    if (isItemTemplate(it)) {
        return validateField(it->templates, v, depth);
    }
    if (const PrimDesc* d = primDesc(it)) {
        return d->validate(v);
    }
    if (it->itype == ASN1_ITYPE_SEQUENCE) {
        for (long i = 0; i < it->tcount; ++i) {
            const ASN1_TEMPLATE* tt = it->templates + i;
            int st = validateField(tt, at(v, tt->offset), depth);
            if (st != ASN_OK) {
                return st;
            }
        }
        if (const ItemHook* h = itemHook(it)) {
            t_needsNormalize = t_needsNormalize || h->needs(v);
        }
        return ASN_OK;
    }
    if (it->itype == ASN1_ITYPE_CHOICE) {
        int sel = *reinterpret_cast<const int*>(at(v, (size_t)it->utype));
        if (sel < 0 || sel >= it->tcount) {
            return ASN_E_ENCFAIL;
        }
        const ASN1_TEMPLATE* tt = it->templates + sel;
        return validateField(tt, at(v, tt->offset), depth);
    }
    return ASN_E_INVPARAM;
}

}  // namespace

size_t valueSize(const ASN1_ITEM* it) {
    return isSlotItem(it) ? sizeof(void*) : storageSize(it);
}

int mapDecodeError() {
    unsigned long e = ERR_peek_last_error();
    int st = ASN_E_DECFAIL;
    if (ERR_GET_LIB(e) == ERR_LIB_ASN1) {
        switch (ERR_GET_REASON(e)) {
            case ASN1_R_TOO_LONG:
            case ASN1_R_HEADER_TOO_LONG:
            case ASN1_R_NOT_ENOUGH_DATA:
            case ASN1_R_MISSING_EOC:
            case ASN1_R_SHORT_LINE:
                st = ASN_E_ENDOFBUF;
                break;
            case ASN1_R_WRONG_TAG:
            case ASN1_R_NO_MATCHING_CHOICE_TYPE:
            case ASN1_R_TYPE_NOT_CONSTRUCTED:
            case ASN1_R_TYPE_NOT_PRIMITIVE:
                st = ASN_E_IDNOTFOU;
                break;
            case ASN1_R_NESTED_TOO_DEEP:
            case ASN1_R_NESTED_ASN1_STRING:
                st = ASN_E_TOODEEP;
                break;
            case ASN1_R_BAD_OBJECT_HEADER:
                st = ASN_E_INVLEN;
                break;
            default:
                break;
        }
        // A nested error hides the first cause: look at the oldest entry as well.
        unsigned long first = ERR_peek_error();
        if (st == ASN_E_DECFAIL && ERR_GET_LIB(first) == ERR_LIB_ASN1) {
            int r = ERR_GET_REASON(first);
            if (r == ASN1_R_TOO_LONG || r == ASN1_R_HEADER_TOO_LONG) {
                st = ASN_E_ENDOFBUF;
            } else if (r == ASN1_R_WRONG_TAG) {
                st = ASN_E_IDNOTFOU;
            } else if (r == ASN1_R_NESTED_TOO_DEEP) {
                st = ASN_E_TOODEEP;
            }
        }
    }
    return st;
}

namespace {

// Universal types whose DER encoding is constructed; any other universal type is primitive in DER
// (a constructed OCTET STRING or text is a BER form).
bool structuredUniversal(int tag) {
    return tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET || tag == V_ASN1_EXTERNAL ||
           tag == 11 /* EMBEDDED PDV */ || tag == 29 /* CHARACTER STRING */;
}

// What a walk over every header of an input found (open types and their contents included).
struct HeaderWalk {
    int status = ASN_OK;  // the first header the runtime's rules refuse
    size_t depth = 0;     // deepest nesting of constructed values seen
    bool indefinite = false;
    bool constructedString = false;
};

// A value open during a walk over headers.
struct Level {
    size_t end;    // SIZE_MAX while the value has an indefinite length
    size_t limit;  // where its children must end
};

// The levels enclosing the innermost open one: the first ones in place, since every decode walks
// its input and real inputs nest a dozen deep at most; deeper ones on the heap.
class Levels {
public:
    size_t size() const { return m_n; }
    void push(const Level& l) {
        if (m_n < kInPlace) {
            m_inPlace[m_n] = l;
        } else {
            m_more.push_back(l);
        }
        ++m_n;
    }
    Level pop() {
        --m_n;
        if (m_n < kInPlace) {
            return m_inPlace[m_n];
        }
        Level l = m_more.back();
        m_more.pop_back();
        return l;
    }

private:
    static constexpr size_t kInPlace = 32;
    Level m_inPlace[kInPlace];
    std::vector<Level> m_more;
    size_t m_n = 0;
};

// Reads every tag and length of data[0..len) with the runtime's rules (rtReadHeader), descending
// into constructed values without recursion; a value must end within its parent. Stops at the first
// refusal, or once the nesting passes depthLimit.
HeaderWalk walkHeaders(const unsigned char* data, size_t len, size_t depthLimit) {
    HeaderWalk w;
    Levels outer;
    // The innermost open value; the input itself (depth 0) never ends before its length.
    Level cur{SIZE_MAX, len};
    size_t depth = 0;
    size_t pos = 0;
    for (;;) {
        while (pos >= cur.end) {  // never for an indefinite value: its end is SIZE_MAX
            cur = outer.pop();
            --depth;
        }
        if (pos >= cur.limit) {
            if (depth != 0) {
                w.status = ASN_E_ENDOFBUF;  // an indefinite value without its end-of-contents
            }
            return w;
        }
        if (depth != 0 && cur.end == SIZE_MAX && cur.limit - pos >= 2 && data[pos] == 0 &&
            data[pos + 1] == 0) {
            cur = outer.pop();
            --depth;
            pos += 2;
            if (depth != 0 && cur.end != SIZE_MAX && pos > cur.end) {
                w.status = ASN_E_INVLEN;  // ran past the end of its definite parent
                return w;
            }
            continue;
        }
        ASN1TagInfo h;
        if (rtReadUsualHeader(data + pos, cur.limit - pos, true, &h.headerLength,
                              &h.contentLength)) {
            h.tagClass = data[pos] & 0xC0;
            h.tag = data[pos] & 0x1F;
            h.constructed = (data[pos] & 0x20) != 0;
            h.indefinite = false;
        } else {
            w.status = rtReadHeader(data + pos, cur.limit - pos, &h);
            if (w.status != ASN_OK) {
                return w;
            }
            w.indefinite = w.indefinite || h.indefinite;
        }
        if (!h.constructed) {
            pos += h.headerLength + h.contentLength;
            continue;
        }
        if (h.tagClass == V_ASN1_UNIVERSAL && !structuredUniversal(h.tag)) {
            w.constructedString = true;
        }
        outer.push(cur);
        ++depth;
        if (h.indefinite) {
            cur.end = SIZE_MAX;  // its children keep the parent's limit
        } else {
            cur.end = pos + h.headerLength + h.contentLength;
            cur.limit = cur.end;
        }
        w.depth = depth > w.depth ? depth : w.depth;
        if (w.depth > depthLimit) {
            return w;
        }
        pos += h.headerLength;
    }
}

// OpenSSL's decoder refuses constructed values nested deeper than this.
constexpr size_t kDecoderNesting = 30;

}  // namespace

int copyItem(ASN1CTXT* ctxt, const ASN1_ITEM* it, const void* src, void* dst) {
    if (!rtContextIsInit(ctxt) || it == nullptr || src == nullptr || dst == nullptr) {
        return ASN_E_INVPARAM;
    }
    size_t n = valueSize(it);
    // Fill a scratch value first so that dst changes only on success (and may alias src).
    void* tmp = rtMemHeapAllocZ(ctxt, n);
    if (tmp == nullptr) {
        return ASN_E_NOMEM;
    }
    int st = copyValue(ctxt, it, src, tmp, 0);
    if (st == ASN_OK) {
        std::memcpy(dst, tmp, n);
    }
    return st;
}

namespace {

bool equalValue(const ASN1_ITEM* it, const void* a, const void* b, int depth);

bool equalField(const ASN1_TEMPLATE* tt, const void* a, const void* b, int depth) {
    const ASN1_ITEM* it = itemOf(tt);
    if (tt->flags & ASN1_TFLG_SK_MASK) {
        auto* x = *static_cast<OPENSSL_STACK* const*>(a);
        auto* y = *static_cast<OPENSSL_STACK* const*>(b);
        if (x == nullptr || y == nullptr) {
            return x == y;
        }
        if (OPENSSL_sk_num(x) != OPENSSL_sk_num(y)) {
            return false;
        }
        for (int i = 0; i < OPENSSL_sk_num(x); ++i) {
            const void* ex = OPENSSL_sk_value(x, i);
            const void* ey = OPENSSL_sk_value(y, i);
            bool same = isSlotItem(it)                     ? equalValue(it, &ex, &ey, depth + 1)
                        : (ex == nullptr || ey == nullptr) ? ex == ey
                                                           : equalValue(it, ex, ey, depth + 1);
            if (!same) {
                return false;
            }
        }
        return true;
    }
    if ((tt->flags & ASN1_TFLG_EMBED) || isSlotItem(it)) {
        return equalValue(it, a, b, depth + 1);
    }
    const void* x = *static_cast<const void* const*>(a);
    const void* y = *static_cast<const void* const*>(b);
    if (x == nullptr || y == nullptr) {
        return x == y;
    }
    return equalValue(it, x, y, depth + 1);
}

bool equalBytes(const unsigned char* x, const unsigned char* y, size_t n) {
    return n == 0 || (x != nullptr && y != nullptr && std::memcmp(x, y, n) == 0);
}

bool equalPrimitive(const ASN1_ITEM* it, const PrimDesc* d, const void* a, const void* b) {
    if (d->slot) {
        const char* x = *static_cast<const char* const*>(a);
        const char* y = *static_cast<const char* const*>(b);
        if (it == TNull_it() || x == nullptr || y == nullptr) {
            return x == y;
        }
        return std::strcmp(x, y) == 0;
    }
    switch (it->utype) {
        case V_ASN1_OBJECT:
            return rtOidEqual(*static_cast<const ASN1OBJID*>(a), *static_cast<const ASN1OBJID*>(b));
        case V_ASN1_BIT_STRING: {
            const auto* x = static_cast<const ASN1TDynBitStr*>(a);
            const auto* y = static_cast<const ASN1TDynBitStr*>(b);
            return x->numbits == y->numbits &&
                   equalBytes(x->data, y->data, ((size_t)x->numbits + 7) / 8);
        }
        case V_ASN1_OCTET_STRING:
        case V_ASN1_ANY:
        case V_ASN1_SEQUENCE: {
            const auto* x = static_cast<const ASN1TDynOctStr*>(a);
            const auto* y = static_cast<const ASN1TDynOctStr*>(b);
            return x->numocts == y->numocts && equalBytes(x->data, y->data, x->numocts);
        }
        default:  // numbers and booleans
            return std::memcmp(a, b, d->size) == 0;
    }
}

bool equalValue(const ASN1_ITEM* it, const void* a, const void* b, int depth) {
    if (depth > kMaxWalkDepth) {
        return false;
    }
    if (isItemTemplate(it)) {
        return equalField(it->templates, a, b, depth);
    }
    if (const PrimDesc* d = primDesc(it)) {
        return equalPrimitive(it, d, a, b);
    }
    if (it->itype == ASN1_ITYPE_SEQUENCE) {
        for (long i = 0; i < it->tcount; ++i) {
            const ASN1_TEMPLATE* tt = it->templates + i;
            if (!equalField(tt, at(a, tt->offset), at(b, tt->offset), depth)) {
                return false;
            }
        }
        return true;
    }
    if (it->itype == ASN1_ITYPE_CHOICE) {
        int sel = *reinterpret_cast<const int*>(at(a, (size_t)it->utype));
        if (sel != *reinterpret_cast<const int*>(at(b, (size_t)it->utype))) {
            return false;
        }
        if (sel < 0 || sel >= it->tcount) {
            return true;
        }
        const ASN1_TEMPLATE* tt = it->templates + sel;
        return equalField(tt, at(a, tt->offset), at(b, tt->offset), depth);
    }
    return false;
}

}  // namespace

bool equalItem(const ASN1_ITEM* it, const void* a, const void* b) {
    return it != nullptr && a != nullptr && b != nullptr && equalValue(it, a, b, 0);
}

int validateItem(const ASN1_ITEM* it, const void* value) {
    if (it == nullptr || value == nullptr) {
        return ASN_E_INVPARAM;
    }
    return validateValue(it, value, 0);
}

int encodeToVector(const ASN1_ITEM* it, const void* value, std::vector<unsigned char>* out) {
    t_needsNormalize = false;
    int st = validateItem(it, value);
    if (st != ASN_OK) {
        return st;
    }
    if (t_needsNormalize) {
        // Encode a normalised copy; the caller's structure stays as it is.
        t_needsNormalize = false;
        ASN1CTXT scratch;
        if (rtInitContext(&scratch) != ASN_OK) {
            return ASN_E_NOMEM;
        }
        void* copy = rtMemHeapAllocZ(&scratch, valueSize(it));
        if (copy == nullptr) {
            return ASN_E_NOMEM;
        }
        st = copyItem(&scratch, it, value, copy);
        if (st != ASN_OK) {
            return st;
        }
        return encodeToVector(it, copy, out);
    }
    const ASN1_VALUE* val = isSlotItem(it) ? *static_cast<ASN1_VALUE* const*>(value)
                                           : static_cast<const ASN1_VALUE*>(value);
    // Measured, then written straight into out: OpenSSL's own buffer would take the same two
    // passes and one more allocation and copy.
    ERR_set_mark();
    int n = ASN1_item_i2d(val, nullptr, it);
    if (n <= 0) {
        ERR_pop_to_mark();
        return ASN_E_ENCFAIL;
    }
    std::vector<unsigned char> der;
    try {
        der.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        ERR_pop_to_mark();
        return ASN_E_NOMEM;
    }
    unsigned char* p = der.data();
    int written = ASN1_item_i2d(val, &p, it);
    ERR_pop_to_mark();
    if (written != n) {
        return ASN_E_ENCFAIL;
    }
    out->swap(der);
    return n;
}

int encodeItem(ASN1BEREncodeBuffer& buf, const ASN1_ITEM* it, const void* value) {
    std::vector<unsigned char> der;
    int n = encodeToVector(it, value, &der);
    if (n < 0) {
        return n;
    }
    buf.setMessage(std::move(der));
    return n;
}

namespace {

// The runtime's rules for the headers of a decoded input. OpenSSL reads some headers the runtime
// refuses (a long-form low tag, end-of-contents as a value) and does not look inside open types:
// every header of the input is checked.
int checkHeaders(const unsigned char* data, size_t len, unsigned options) {
    HeaderWalk w = walkHeaders(data, len, SIZE_MAX);
    if (w.status != ASN_OK) {
        return w.status;
    }
    if ((options & kDefiniteOnly) != 0 && w.indefinite) {
        return ASN_E_INVLEN;
    }
    if ((options & kDefiniteOnly) != 0 && w.constructedString) {
        return ASN_E_DECFAIL;
    }
    return ASN_OK;
}

// Decodes data[0..len) as item `it` into OpenSSL's form of the value, with every check of the
// runtime; v is set (to be freed by the caller) only when the status is ASN_OK.
int decodeChecked(const ASN1_ITEM* it, const unsigned char* data, size_t len, unsigned options,
                  ASN1_VALUE** out) {
    trv::work::Count(trv::work::Event::kAsn1ItemsDecoded);
    if (data == nullptr || len == 0) {
        return ASN_E_ENDOFBUF;
    }
    if (len > 0x7FFFFFFF) {
        return ASN_E_INVLEN;
    }
    ERR_set_mark();
    const unsigned char* p = data;
    ASN1_VALUE* v = ASN1_item_d2i(nullptr, &p, (long)len, it);
    if (v == nullptr) {
        int st = mapDecodeError();
        // Its error queue may have lost that cause under the nested errors added on the way out.
        if (st == ASN_E_DECFAIL &&
            walkHeaders(data, len, kDecoderNesting).depth > kDecoderNesting) {
            st = ASN_E_TOODEEP;
        }
        ERR_pop_to_mark();
        return st;
    }
    ERR_pop_to_mark();
    int st = p != data + len ? ASN_E_TRAILING : checkHeaders(data, len, options);
    if (st != ASN_OK) {
        ASN1_item_free(v, it);
        return st;
    }
    *out = v;
    return ASN_OK;
}

}  // namespace

namespace {

// Decodes into ctxt: on success *out is the tree, whose lists ctxt holds; on failure ctxt holds
// nothing more than its memory.
int decodeInto(ASN1CTXT* ctxt, const ASN1_ITEM* it, const unsigned char* data, size_t len,
               unsigned options, ASN1_VALUE** out) {
    if (!decodesInContext(it)) {
        // OpenSSL's tree, copied into ctxt and freed.
        ASN1_VALUE* v = nullptr;
        int st = decodeChecked(it, data, len, options, &v);
        if (st != ASN_OK) {
            return st;
        }
        void* copy = rtMemHeapAllocZ(ctxt, valueSize(it));
        const void* src = isSlotItem(it) ? static_cast<const void*>(&v) : v;
        st = copy == nullptr ? ASN_E_NOMEM : copyItem(ctxt, it, src, copy);
        ASN1_item_free(v, it);
        if (st == ASN_OK) {
            *out =
                isSlotItem(it) ? *static_cast<ASN1_VALUE**>(copy) : static_cast<ASN1_VALUE*>(copy);
        }
        return st;
    }
    const size_t mark = ctxt->impl->adopted.size();
    DecodeArena arena(ctxt);
    int st = decodeChecked(it, data, len, options, out);
    if (st == ASN_OK && isItemTemplate(it) && (it->templates->flags & ASN1_TFLG_SK_MASK) != 0 &&
        !adoptListField(ctxt, it->templates, reinterpret_cast<OPENSSL_STACK*>(*out))) {
        ASN1_item_free(*out, it);
        st = ASN_E_NOMEM;
    }
    if (st != ASN_OK) {
        // OpenSSL freed the lists with its tree.
        ctxt->impl->adopted.resize(mark);
    }
    return st;
}

}  // namespace

int decodeItemBytes(ASN1CTXT* ctxt, const ASN1_ITEM* it, const unsigned char* data, size_t len,
                    void* value, unsigned options) {
    if (!rtContextIsInit(ctxt) || it == nullptr || value == nullptr) {
        trv::work::Count(trv::work::Event::kAsn1ItemsDecoded);
        return ASN_E_INVPARAM;
    }
    ASN1_VALUE* v = nullptr;
    int st = decodeInto(ctxt, it, data, len, options, &v);
    if (st != ASN_OK) {
        return st;
    }
    // The tree is in ctxt already: only its top is handed over.
    if (isSlotItem(it)) {
        std::memcpy(value, &v, sizeof(void*));
    } else {
        std::memcpy(value, v, storageSize(it));
    }
    return ASN_OK;
}

int checkItemBytes(const ASN1_ITEM* it, const unsigned char* data, size_t len, unsigned options) {
    if (it == nullptr) {
        trv::work::Count(trv::work::Event::kAsn1ItemsDecoded);
        return ASN_E_INVPARAM;
    }
    ASN1CTXT scratch;
    if (rtInitContext(&scratch) != ASN_OK) {
        trv::work::Count(trv::work::Event::kAsn1ItemsDecoded);
        return ASN_E_NOMEM;
    }
    ASN1_VALUE* v = nullptr;
    return decodeInto(&scratch, it, data, len, options, &v);  // the tree goes with the context
}

int decodeItem(ASN1BERDecodeBuffer& buf, const ASN1_ITEM* it, void* value) {
    return decodeItemBytes(buf.getCtxtPtr(), it, buf.getData(), buf.getLen(), value);
}

int ControlBase::Encode() {
    if (!m_buf.isEncoding()) {
        return ASN_E_INVPARAM;
    }
    return encodeItem(static_cast<ASN1BEREncodeBuffer&>(m_buf), m_it, m_value);
}

int ControlBase::Decode() {
    if (m_buf.isEncoding()) {
        return ASN_E_INVPARAM;
    }
    return decodeItem(static_cast<ASN1BERDecodeBuffer&>(m_buf), m_it, m_value);
}

}  // namespace asn1rt
