// DEFAULT values that are structures: an AlgorithmIdentifier DEFAULT {id-sha256} is left out of
// DER when it is SHA-256 without parameters, and reads back as absent.
#include <cstddef>

#include "asn1data/cades.h"
#include "asn1data/ess.h"
#include "asn1rt/prim_desc.h"
#include "asn1rt/tlv.h"

namespace asn1rt {
namespace {

using asn1data::ASN1T_AlgorithmIdentifier;

// Makes a spelled-out SHA-256 default and a missing one look alike, and supplies an item for an
// optional AlgorithmIdentifier that stands before another SEQUENCE. For the first, a table pairs a
// structure's item with a test and a normalizer, which the decoder finds through itemHook and runs
// once the members are read. For the second, an extern item peeks at the first inner tag before
// handing over to the real AlgorithmIdentifier item, and resolveItem lets direct.cpp see through
// it.
bool isDefaultSha256(const ASN1T_AlgorithmIdentifier* alg) {
    static const ASN1OBJID sha256 = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};
    // An identifier with parameters present is not the default and must stay.
    return alg != nullptr && alg->parameters == nullptr && rtOidEqual(alg->algorithm, sha256);
}

template <class T, ASN1T_AlgorithmIdentifier* T::*Field>
bool needsSha256Default(const void* value) {
    return isDefaultSha256(static_cast<const T*>(value)->*Field);
}

// Clears the pointer and frees nothing; a repeated call finds null and changes nothing.
template <class T, ASN1T_AlgorithmIdentifier* T::*Field>
void dropSha256Default(void* value) {
    T* v = static_cast<T*>(value);
    if (isDefaultSha256(v->*Field)) {
        v->*Field = nullptr;
    }
}

// The item and the struct type in a row must match, since the functions cast from void without a
// check.
const ItemHook kHooks[] = {
    {asn1data::ESSCertIDv2_it,
     needsSha256Default<asn1data::ASN1T_ESSCertIDv2, &asn1data::ASN1T_ESSCertIDv2::hashAlgorithm>,
     dropSha256Default<asn1data::ASN1T_ESSCertIDv2, &asn1data::ASN1T_ESSCertIDv2::hashAlgorithm>},
    {ASN1CADES::ATSHashIndexV3_it,
     needsSha256Default<ASN1CADES::ASN1T_ATSHashIndexV3,
                        &ASN1CADES::ASN1T_ATSHashIndexV3::hashIndAlgorithm>,
     dropSha256Default<ASN1CADES::ASN1T_ATSHashIndexV3,
                       &ASN1CADES::ASN1T_ATSHashIndexV3::hashIndAlgorithm>},
};

}  // namespace

// Matches by item address and returns null for a structure without a hook.
const ItemHook* itemHook(const ASN1_ITEM* it) {
    if (it == nullptr || it->itype != ASN1_ITYPE_SEQUENCE) {
        return nullptr;
    }
    // Asked of every structure decoded or copied: the hooked items are found once.
    constexpr size_t kCount = sizeof(kHooks) / sizeof(kHooks[0]);
    struct Items {
        const ASN1_ITEM* item[kCount];
        Items() {
            for (size_t i = 0; i < kCount; ++i) {
                item[i] = kHooks[i].item();
            }
        }
    };
    static const Items items;
    for (size_t i = 0; i < kCount; ++i) {
        if (items.item[i] == it) {
            return &kHooks[i];
        }
    }
    return nullptr;
}

namespace {

const ASN1_ITEM* algIdItem() {
    return asn1data::AlgorithmIdentifier_it();
}

// Null is the valid empty state: the member starts out absent.
int lookaheadNew(ASN1_VALUE** pval, const ASN1_ITEM*) {
    *pval = nullptr;
    return 1;
}

void lookaheadFree(ASN1_VALUE** pval, const ASN1_ITEM*) {
    ASN1_item_free(*pval, algIdItem());
    *pval = nullptr;
}

// Returns -1 for absent and 0 for an error, leaving *in unmoved in both of these cases. With 30 0B
// 06 09 the byte after the header is 06, so the identifier is read; with 30 22 04 20 it is 04, so
// an optional member is absent and the next one gets the same bytes.
int lookaheadD2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM*, int tag,
                 int aclass, char opt, ASN1_TLC* ctx) {
    const unsigned char* p = *in;
    // SEQUENCE header, then the first inner tag.
    ASN1TagInfo h;
    if (len >= 3 && p[0] == 0x30 && rtPeekHeader(p, (size_t)len, &h) == ASN_OK &&
        (long)h.headerLength < len && p[h.headerLength] == V_ASN1_OBJECT) {
        return ASN1_item_ex_d2i(pval, in, len, algIdItem(), tag, aclass, opt, ctx);
    }
    return opt ? -1 : 0;
}

int lookaheadI2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM*, int tag,
                 int aclass) {
    // Zero bytes written leaves the member out of the encoding.
    if (*pval == nullptr) {
        return 0;
    }
    return ASN1_item_ex_i2d(pval, out, algIdItem(), tag, aclass);
}

const ExternAlias kAlgIdAlias = {asn1data::AlgorithmIdentifier_it};
const ASN1_EXTERN_FUNCS kLookaheadFuncs = {const_cast<ExternAlias*>(&kAlgIdAlias),
                                           lookaheadNew,
                                           lookaheadFree,
                                           nullptr,
                                           lookaheadD2i,
                                           lookaheadI2d,
                                           nullptr,
                                           nullptr,
                                           nullptr};

}  // namespace

// The address of kLookaheadFuncs identifies the wrapper. Other items come back unchanged, which
// direct.cpp takes as a sign to leave an extern item to OpenSSL.
const ASN1_ITEM* resolveItem(const ASN1_ITEM* it) {
    if (it != nullptr && it->itype == ASN1_ITYPE_EXTERN && it->funcs == &kLookaheadFuncs) {
        return kAlgIdAlias.target();
    }
    return it;
}

}  // namespace asn1rt

const ASN1_ITEM* TAlgIdBeforeSeqOf_it(void) {
    static const ASN1_ITEM local_it = {
        ASN1_ITYPE_EXTERN, 0, nullptr, 0, &asn1rt::kLookaheadFuncs, 0, "TAlgIdBeforeSeqOf"};
    return &local_it;
}
