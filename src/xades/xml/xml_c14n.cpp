#include "xades/xml/xml_c14n.h"

#include <libxml/c14n.h>
#include <xmlsec/buffer.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <vector>

#include "xades/xml/xml_libs.h"

namespace {

struct MethodMode {
    xmlSecTransformId (*klass)(void);
    int mode;
    int withComments;
};

const MethodMode kMethods[] = {
    {xmlSecTransformInclC14NGetKlass, XML_C14N_1_0, 0},
    {xmlSecTransformInclC14NWithCommentsGetKlass, XML_C14N_1_0, 1},
    {xmlSecTransformInclC14N11GetKlass, XML_C14N_1_1, 0},
    {xmlSecTransformInclC14N11WithCommentsGetKlass, XML_C14N_1_1, 1},
    {xmlSecTransformExclC14NGetKlass, XML_C14N_EXCLUSIVE_1_0, 0},
    {xmlSecTransformExclC14NWithCommentsGetKlass, XML_C14N_EXCLUSIVE_1_0, 1},
};

int VisibleInSet(void* userData, xmlNodePtr node, xmlNodePtr parent) {
    return xmlSecNodeSetContains(static_cast<xmlSecNodeSetPtr>(userData), node, parent);
}

}  // namespace

bool CanonicalizeXmlNode(xmlNodePtr node, xmlDocPtr& doc, const xmlChar* methodUri,
                         ATL::CStringA& text) {
    XTRACE("CanonicalizeXmlNode() canonicalizing nodes...\n");
    if (node == nullptr || doc == nullptr) {
        XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
        return false;
    }
    xmlSecTransformId id = xmlSecTransformExclC14NGetKlass();
    if (methodUri != nullptr) {
        id = xmlSecTransformIdListFindByHref(xmlSecTransformIdsGet(), methodUri,
                                             xmlSecTransformUsageC14NMethod);
    }
    const MethodMode* method = nullptr;
    for (const MethodMode& m : kMethods) {
        if (id != xmlSecTransformIdUnknown && m.klass() == id) {
            method = &m;
        }
    }
    if (method == nullptr) {
        // Not found, or a class whose serialisation libxml2's canonicaliser does not perform.
        XTRACE("Error: CanonicalizeXmlNode() can't get transform.\n");
        return false;
    }
    xmlSecTransformPtr transform = xmlSecTransformCreate(id);
    if (!xmlSecTransformIsValid(transform)) {
        XTRACE("Error: CanonicalizeXmlNode() can't create transform.\n");
        if (transform != nullptr) {
            xmlSecTransformDestroy(transform);
        }
        return false;
    }
    xmlOutputBufferPtr out = xmlSecBufferCreateOutputBuffer(&transform->outBuf);
    if (out == nullptr) {
        XTRACE("Error: CanonicalizeXmlNode() can't create out buffer.\n");
        xmlSecTransformDestroy(transform);
        return false;
    }
    bool ok = false;
    xmlSecNodeSetPtr nodeSet = nullptr;
    xmlNodeSetPtr nodes = static_cast<xmlNodeSetPtr>(xmlMalloc(sizeof(xmlNodeSet)));
    if (nodes == nullptr) {
        XTRACE("Error: CanonicalizeXmlNode() can't allocate memory for nodes size.\n");
    } else {
        nodes->nodeNr = 1;
        nodes->nodeMax = 1;
        nodes->nodeTab = static_cast<xmlNodePtr*>(xmlMalloc(sizeof(xmlNodePtr)));
        if (nodes->nodeTab == nullptr) {
            XTRACE("Error: CanonicalizeXmlNode() can't allocate memory for nodes.\n");
        } else {
            nodes->nodeTab[0] = node;
            nodeSet = xmlSecNodeSetCreate(doc, nodes, xmlSecNodeSetTreeWithoutComments);
            if (nodeSet == nullptr) {
                XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
            } else {
                CAncestryCut narrowed(node);
                if (node->type == XML_ELEMENT_NODE) {
                    narrowed.Narrow();
                }
                if (xmlC14NExecute(doc, VisibleInSet, nodeSet, method->mode, nullptr,
                                   method->withComments, out) < 0) {
                    XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
                } else {
                    ok = true;
                }
            }
        }
    }
    if (xmlOutputBufferClose(out) < 0) {
        XTRACE("Warning: CanonicalizeXmlNode() can't close out buffer.\n");
    }
    if (ok) {
        // The exact bytes, by their count: the buffer is not terminated.
        xmlSecBufferPtr buffer = &transform->outBuf;
        text.SetString(reinterpret_cast<const char*>(xmlSecBufferGetData(buffer)),
                       static_cast<int>(xmlSecBufferGetSize(buffer)));
        XTRACE("CanonicalizeXmlNode() nodes canonicalized.\n");
    }
    if (nodeSet != nullptr) {
        xmlSecNodeSetDestroy(nodeSet);
    } else if (nodes != nullptr) {
        if (nodes->nodeTab != nullptr) {
            xmlFree(nodes->nodeTab);
        }
        xmlFree(nodes);
    }
    xmlSecTransformDestroy(transform);
    return ok;
}

CAncestryCut::CAncestryCut(xmlNodePtr element) {
    for (xmlNodePtr child = element; child->parent != nullptr; child = child->parent) {
        m_levels.push_back(Level{child->parent, child, nullptr, nullptr, nullptr, nullptr});
        if (child->parent->type == XML_DOCUMENT_NODE) {
            break;
        }
    }
}

void CAncestryCut::Narrow() noexcept {
    if (m_narrowed) {
        return;
    }
    for (Level& l : m_levels) {
        l.first = l.parent->children;
        l.last = l.parent->last;
        l.prev = l.child->prev;
        l.next = l.child->next;
        l.parent->children = l.child;
        l.parent->last = l.child;
        l.child->prev = nullptr;
        l.child->next = nullptr;
    }
    m_narrowed = true;
}

void CAncestryCut::Widen() noexcept {
    if (!m_narrowed) {
        return;
    }
    for (Level& l : m_levels) {
        xmlNodePtr first = l.parent->children;
        xmlNodePtr last = l.parent->last;
        if (l.prev != nullptr) {
            l.prev->next = first;
            if (first != nullptr) {
                first->prev = l.prev;
            } else {
                last = l.prev;
            }
            first = l.first;
        }
        if (l.next != nullptr) {
            l.next->prev = last;
            if (last != nullptr) {
                last->next = l.next;
            } else {
                first = l.next;
            }
            last = l.last;
        }
        l.parent->children = first;
        l.parent->last = last;
    }
    m_narrowed = false;
}
