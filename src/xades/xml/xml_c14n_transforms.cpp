// The library's own canonicalisation transforms: klass records with the stock URIs whose
// execution writes by WriteCanonicalForm, registered in place of the stock ones.
#include <libxml/c14n.h>
#include <xmlsec/buffer.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_libs.h"

namespace {

// Ties a stock klass to the way WriteCanonicalForm has to write. The stock klass is held as its
// getter, so building the table calls nothing in the library.
struct OwnMethod {
    xmlSecTransformId (*stock)(void);
    int mode;
    bool withComments;
    const char* name;
};

// Row i belongs to klass i in OwnKlasses, and lookups in both directions rely on that index. A new
// row needs its MakeOwnKlass entry there, or its klass would be all zeros.
const OwnMethod kOwnMethods[] = {
    {xmlSecTransformInclC14NGetKlass, XML_C14N_1_0, false, "c14n"},
    {xmlSecTransformInclC14NWithCommentsGetKlass, XML_C14N_1_0, true, "c14n-with-comments"},
    {xmlSecTransformInclC14N11GetKlass, XML_C14N_1_1, false, "c14n11"},
    {xmlSecTransformInclC14N11WithCommentsGetKlass, XML_C14N_1_1, true, "c14n11-with-comments"},
    {xmlSecTransformExclC14NGetKlass, XML_C14N_EXCLUSIVE_1_0, false, "exc-c14n"},
    {xmlSecTransformExclC14NWithCommentsGetKlass, XML_C14N_EXCLUSIVE_1_0, true,
     "exc-c14n-with-comments"},
};
constexpr size_t kOwnCount = sizeof(kOwnMethods) / sizeof(kOwnMethods[0]);

// What a transform object holds after the transform itself.
struct OwnState {
    // Tells an empty list from a missing one: an empty PrefixList sets this and leaves prefixes
    // empty.
    bool hasList = false;
    std::vector<std::string> prefixes;
    // Output not yet handed out by a pop.
    size_t popped = 0;
};

// The pointer sits right behind the library's struct, in the room objSize reserves in
// MakeOwnKlass. Use it only on transforms created from an own klass; any other object has no such
// slot.
OwnState*& StateOf(xmlSecTransformPtr transform) {
    return *reinterpret_cast<OwnState**>(reinterpret_cast<xmlSecByte*>(transform) +
                                         sizeof(xmlSecTransform));
}

const OwnMethod* MethodOf(xmlSecTransformId id);

// The library is C, so a failed allocation must become -1 and not an exception. The slot is set to
// null then, which OwnFinalize can still delete.
int OwnInitialize(xmlSecTransformPtr transform) {
    try {
        StateOf(transform) = new OwnState;
    } catch (...) {
        StateOf(transform) = nullptr;
        return -1;
    }
    return 0;
}

void OwnFinalize(xmlSecTransformPtr transform) {
    delete StateOf(transform);
    StateOf(transform) = nullptr;
}

// The optional InclusiveNamespaces child of an exclusive canonicalisation, its PrefixList split at
// single spaces as the XML Security Library splits it.
int OwnReadNode(xmlSecTransformPtr transform, xmlNodePtr node, xmlSecTransformCtxPtr /*ctx*/) {
    OwnState* state = StateOf(transform);
    if (state == nullptr || node == nullptr) {
        return -1;
    }
    // Having no element child is fine: hasList stays false and the method runs without a list.
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (cur != nullptr) {
        if (!xmlSecCheckNodeName(cur, xmlSecNodeInclusiveNamespaces, xmlSecNsExcC14N)) {
            return -1;
        }
        xmlChar* list = xmlGetProp(cur, xmlSecAttrPrefixList);
        if (list == nullptr) {
            return -1;
        }
        try {
            const char* p = reinterpret_cast<const char*>(list);
            // "a b" gives a and b. Two spaces in a row give an empty piece, which the writer's
            // exclusive form reads as the default namespace; a trailing space adds nothing, as the
            // loop ends at the terminator.
            while (*p != 0) {
                const char* space = std::strchr(p, ' ');
                if (space == nullptr) {
                    state->prefixes.emplace_back(p);
                    break;
                }
                state->prefixes.emplace_back(p, static_cast<size_t>(space - p));
                p = space + 1;
            }
        } catch (...) {
            // The list belongs to libxml2's allocator and no destructor frees it, so this exit has
            // to.
            xmlFree(list);
            return -1;
        }
        xmlFree(list);
        state->hasList = true;
        cur = xmlSecGetNextElementNode(cur->next);
    }
    // Anything after the one permitted child element fails the read.
    return cur == nullptr ? 0 : -1;
}

// Shared by the push and the pop route, which differ only in where out sends the pieces. A
// transform whose klass is not one of the own ones has no method and fails here, before any
// output.
bool Execute(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes, const CanonicalOutput& out) {
    const OwnMethod* method = MethodOf(transform->id);
    OwnState* state = StateOf(transform);
    if (method == nullptr || state == nullptr || nodes == nullptr || nodes->doc == nullptr) {
        return false;
    }
    CanonicalMethod how{method->mode, method->withComments,
                        state->hasList ? &state->prefixes : nullptr};
    // Nothing may unwind through the XML Security Library.
    try {
        return WriteCanonicalForm(nodes, how, out);
    } catch (...) {
        return false;
    }
}

// The push route: one call writes the whole form. A repeated call finds the status already moved
// on and returns 0 without writing twice.
int OwnPushXml(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes,
               xmlSecTransformCtxPtr transformCtx) {
    if (transform->status == xmlSecTransformStatusWorking ||
        transform->status == xmlSecTransformStatusFinished) {
        return 0;
    }
    if (transform->status != xmlSecTransformStatusNone) {
        return -1;
    }
    transform->status = xmlSecTransformStatusWorking;
    xmlSecTransformPtr next = transform->next;
    // The last transform of a chain collects the form in its own buffer. Otherwise each piece goes
    // straight on, marked as not final, so the form is not held in memory here. A failed append or
    // push returns false and stops the writer.
    bool ok = Execute(transform, nodes, [&](const char* data, size_t size) {
        if (next == nullptr) {
            return xmlSecBufferAppend(&transform->outBuf, reinterpret_cast<const xmlSecByte*>(data),
                                      static_cast<xmlSecSize>(size)) >= 0;
        }
        return xmlSecTransformPushBin(next, reinterpret_cast<const xmlSecByte*>(data),
                                      static_cast<xmlSecSize>(size), 0, transformCtx) >= 0;
    });
    if (!ok) {
        return -1;
    }
    // The writer does not say which piece is its last, so the end is told by an empty push with
    // the final flag set. It is sent only after success, so a failed form is not closed as a
    // complete one.
    if (next != nullptr && xmlSecTransformPushBin(next, nullptr, 0, 1, transformCtx) < 0) {
        return -1;
    }
    transform->status = xmlSecTransformStatusFinished;
    return 0;
}

// The pull route: the first call writes the whole form to outBuf, and each call hands out a slice.
// Ten bytes taken with maxDataSize 4 come as 4, 4 and 2, then 0, which tells the caller that the
// data is over.
int OwnPopBin(xmlSecTransformPtr transform, xmlSecByte* data, xmlSecSize maxDataSize,
              xmlSecSize* dataSize, xmlSecTransformCtxPtr transformCtx) {
    OwnState* state = StateOf(transform);
    if (state == nullptr || dataSize == nullptr) {
        return -1;
    }
    xmlSecBufferPtr out = &transform->outBuf;
    if (transform->status == xmlSecTransformStatusNone) {
        // With no transform before it there is no node set to write, so the data ends at once.
        if (transform->prev == nullptr) {
            *dataSize = 0;
            transform->status = xmlSecTransformStatusFinished;
            return 0;
        }
        if (xmlSecTransformPopXml(transform->prev, &transform->inNodes, transformCtx) < 0) {
            return -1;
        }
        bool ok = Execute(transform, transform->inNodes, [&](const char* bytes, size_t size) {
            return xmlSecBufferAppend(out, reinterpret_cast<const xmlSecByte*>(bytes),
                                      static_cast<xmlSecSize>(size)) >= 0;
        });
        if (!ok) {
            return -1;
        }
        state->popped = 0;
        transform->status = xmlSecTransformStatusWorking;
    }
    // Not an else: the call that made the form falls through to here and returns its first slice.
    // A 0 from it would read as the end.
    if (transform->status == xmlSecTransformStatusWorking) {
        // popped counts the bytes already handed out. The buffer itself is not shifted between
        // calls.
        size_t left = xmlSecBufferGetSize(out) - state->popped;
        size_t size = std::min<size_t>(left, maxDataSize);
        size = std::min<size_t>(size, XMLSEC_TRANSFORM_BINARY_CHUNK);
        if (size > 0) {
            std::memcpy(data, xmlSecBufferGetData(out) + state->popped, size);
            state->popped += size;
        } else {
            // Everything has been handed out, so the buffer is released for reuse and later calls
            // answer 0 from the Finished branch.
            xmlSecBufferEmpty(out);
            transform->status = xmlSecTransformStatusFinished;
        }
        *dataSize = static_cast<xmlSecSize>(size);
        return 0;
    }
    if (transform->status == xmlSecTransformStatusFinished) {
        *dataSize = 0;
        return 0;
    }
    return -1;
}

// The initialiser goes by position and has to follow the field order of xmlSecTransformKlass. href
// and usage come from the stock klass, so the own one answers to the same URI in the same places.
// Only the exclusive methods get a readNode, as only they take a PrefixList.
xmlSecTransformKlass MakeOwnKlass(const OwnMethod& m) {
    xmlSecTransformId stock = m.stock();
    return xmlSecTransformKlass{
        sizeof(xmlSecTransformKlass),                 // klassSize
        sizeof(xmlSecTransform) + sizeof(OwnState*),  // objSize: the transform, then its state
        BAD_CAST m.name,                              // name
        stock->href,                                  // href: the algorithm's, as the library's
        stock->usage,                                 // usage
        OwnInitialize,                                // initialize
        OwnFinalize,                                  // finalize
        m.mode == XML_C14N_EXCLUSIVE_1_0 ? OwnReadNode : nullptr,  // readNode
        nullptr,                                                   // writeNode
        nullptr,                                                   // setKeyReq
        nullptr,                                                   // setKey
        nullptr,                                                   // verify
        xmlSecTransformDefaultGetDataType,                         // getDataType
        nullptr,                                                   // pushBin
        OwnPopBin,                                                 // popBin
        OwnPushXml,                                                // pushXml
        nullptr,                                                   // popXml
        nullptr,                                                   // execute
        nullptr,                                                   // reserved0
        nullptr,                                                   // reserved1
    };
}

// Built once, on the first call. A transform id is the address of its klass, so these records have
// to stay in one place for the life of the program and must not be copied.
const xmlSecTransformKlass* OwnKlasses() {
    static const xmlSecTransformKlass klasses[kOwnCount] = {
        MakeOwnKlass(kOwnMethods[0]), MakeOwnKlass(kOwnMethods[1]), MakeOwnKlass(kOwnMethods[2]),
        MakeOwnKlass(kOwnMethods[3]), MakeOwnKlass(kOwnMethods[4]), MakeOwnKlass(kOwnMethods[5]),
    };
    return klasses;
}

// Compares addresses, not URIs: a stock klass has the same URI as its own counterpart but gives
// null here.
const OwnMethod* MethodOf(xmlSecTransformId id) {
    const xmlSecTransformKlass* klasses = OwnKlasses();
    for (size_t i = 0; i < kOwnCount; ++i) {
        if (id == &klasses[i]) {
            return &kOwnMethods[i];
        }
    }
    return nullptr;
}

}  // namespace

// An own id is not a stock one and gives null, so registering or adopting a second time replaces
// nothing.
xmlSecTransformId OwnCanonicalization(xmlSecTransformId stock) {
    const xmlSecTransformKlass* klasses = OwnKlasses();
    for (size_t i = 0; i < kOwnCount; ++i) {
        if (stock != nullptr && stock == kOwnMethods[i].stock()) {
            return &klasses[i];
        }
    }
    return nullptr;
}

bool IsOwnCanonicalization(xmlSecTransformId id) {
    return MethodOf(id) != nullptr;
}

// A null method, meaning a transform that is not an own one, answers false.
bool IsOwnExclusiveWithoutComments(xmlSecTransformId id) {
    const OwnMethod* m = MethodOf(id);
    return m != nullptr && m->mode == XML_C14N_EXCLUSIVE_1_0 && !m->withComments;
}

// Swaps each entry at its own index, so the list keeps its size and order, and a search by URI
// then meets the own klass. On -1 the entries already swapped stay swapped.
int RegisterOwnCanonicalizations() {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    const xmlSecSize size = xmlSecPtrListGetSize(ids);
    for (xmlSecSize i = 0; i < size; ++i) {
        xmlSecTransformId own =
            OwnCanonicalization(static_cast<xmlSecTransformId>(xmlSecPtrListGetItem(ids, i)));
        if (own != nullptr &&
            xmlSecPtrListSet(ids, const_cast<void*>(static_cast<const void*>(own)), i) < 0) {
            return -1;
        }
    }
    return 0;
}

// Puts a new transform in the place of each stock one, link by link. On -1 the chain is still
// whole, though earlier ones may already be replaced.
int AdoptOwnCanonicalizations(xmlSecTransformCtxPtr ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
        xmlSecTransformId own = OwnCanonicalization(t->id);
        if (own == nullptr) {
            continue;
        }
        // A transform that has started may hold output or state that a fresh one would lack, so it
        // is too late to replace it.
        if (t->status != xmlSecTransformStatusNone) {
            return -1;
        }
        xmlSecTransformPtr mine = xmlSecTransformCreate(own);
        if (mine == nullptr) {
            return -1;
        }
        // The stock transform's PrefixList is not taken from its private state but read again from
        // the node it came from. One the library inserted by itself has no such node and needs no
        // reading.
        if (t->hereNode != nullptr && own->readNode != nullptr &&
            own->readNode(mine, t->hereNode, ctx) < 0) {
            xmlSecTransformDestroy(mine);
            return -1;
        }
        mine->hereNode = t->hereNode;
        mine->operation = t->operation;
        mine->prev = t->prev;
        mine->next = t->next;
        // Whichever side has no neighbour is an end of the chain, so the context's first or last
        // has to follow.
        if (t->prev != nullptr) {
            t->prev->next = mine;
        } else {
            ctx->first = mine;
        }
        if (t->next != nullptr) {
            t->next->prev = mine;
        } else {
            ctx->last = mine;
        }
        // xmlSecTransformDestroy takes a transform out of its chain by these links. Left set, they
        // would make it rewrite the neighbours that now point to mine.
        t->prev = nullptr;
        t->next = nullptr;
        xmlSecTransformDestroy(t);
        // t has just been freed, so the loop must step on from its replacement.
        t = mine;
    }
    return 0;
}
