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

// The document cut down, for a scope, to the chain of ancestors of one node: every level keeps only
// the child on the way to it. libxml2's canonicaliser walks the whole document and asks about
// every node, so the form of one element cost a walk of the tree; only the element's ancestors
// contribute to it (their namespaces and, for the inclusive methods, xml: attributes), and they
// stay. The links are put back as they were when the scope ends; nothing changes the tree between.
class CAncestryOnly {
public:
    explicit CAncestryOnly(xmlNodePtr node) {
        if (node->type != XML_ELEMENT_NODE) {
            return;
        }
        for (xmlNodePtr child = node; child->parent != nullptr; child = child->parent) {
            xmlNodePtr parent = child->parent;
            m_levels.push_back(
                Level{parent, child, parent->children, parent->last, child->prev, child->next});
            parent->children = child;
            parent->last = child;
            child->prev = nullptr;
            child->next = nullptr;
            if (parent->type == XML_DOCUMENT_NODE) {
                break;
            }
        }
    }
    ~CAncestryOnly() {
        for (size_t i = m_levels.size(); i > 0; --i) {
            const Level& l = m_levels[i - 1];
            l.parent->children = l.first;
            l.parent->last = l.last;
            l.child->prev = l.prev;
            l.child->next = l.next;
        }
    }
    CAncestryOnly(const CAncestryOnly&) = delete;
    CAncestryOnly& operator=(const CAncestryOnly&) = delete;

private:
    // The document node shares the first fields (children, last) of an element, as libxml2 uses it.
    struct Level {
        xmlNodePtr parent;
        xmlNodePtr child;
        xmlNodePtr first;
        xmlNodePtr last;
        xmlNodePtr prev;
        xmlNodePtr next;
    };
    std::vector<Level> m_levels;
};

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
                CAncestryOnly narrowed(node);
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
