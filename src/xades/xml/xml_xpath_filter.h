// The XPath and XPath Filter 2.0 transforms a signed or encrypted document may name, evaluated
// under bounds: every evaluation stops after an operation limit, and an expression nested deeper
// than a depth limit is refused before it is compiled. The XML Security Library's own transforms
// of the same algorithms make their XPath contexts where no limit can be set; these take their
// place on the lists of allowed transforms (xml_transforms.h).
//
// Both limits come from the configuration store (\config\XAdES\XPathOperationLimit and
// \config\XAdES\XPathDepthLimit; missing or below 1 means the default). While a CXPathBudget is
// open on the thread, the operation limit is shared by every evaluation of that scope: one
// verification or decryption spends it once, however many references or transforms it runs.
#pragma once

#include <xmlsec/transforms.h>

#include "win32/winerror.h"
#include "xades/private.h"

// The transforms (klass records) of http://www.w3.org/TR/1999/REC-xpath-19991116 and
// http://www.w3.org/2002/06/xmldsig-filter2.
xmlSecTransformId XmlBoundedXPathTransform();
xmlSecTransformId XmlBoundedXPath2Transform();

// Puts them in the place of the library's own among the registered transforms (the library finds
// a document's transform there by its URI, then checks it against a context's list). 0 or -1.
int RegisterBoundedXPathTransforms();

// Operations (libxml2's count: steps evaluated and nodes visited) one verification or decryption
// may spend on XPath; no real signature comes near it.
constexpr unsigned long kXPathDefaultOperationLimit = 2000000;
// Nesting of parentheses and brackets an expression may have.
constexpr long kXPathDefaultDepthLimit = 64;

unsigned long XPathOperationLimit();
long XPathDepthLimit();

// The operation budget of one verification or decryption on this thread (scopes nest: the inner
// one is in force while it lives).
class CXPathBudget {
public:
    CXPathBudget();
    ~CXPathBudget();
    CXPathBudget(const CXPathBudget&) = delete;
    CXPathBudget& operator=(const CXPathBudget&) = delete;

    // Operations spent so far by the evaluations of this scope.
    unsigned long Spent() const noexcept { return m_spent; }
    // Whether an evaluation ran out of the budget, or an expression was nested too deep.
    bool Exceeded() const noexcept { return m_exceeded; }

    // For the transforms: the limit of the next evaluation and what it spent.
    unsigned long Remaining() const noexcept { return m_spent >= m_limit ? 0 : m_limit - m_spent; }
    void Spend(unsigned long operations, bool exceeded) noexcept;
    void MarkExceeded() noexcept { m_exceeded = true; }

    // The scope open on this thread, or null.
    static CXPathBudget* Current() noexcept;

private:
    unsigned long m_limit;
    unsigned long m_spent = 0;
    bool m_exceeded = false;
    CXPathBudget* m_previous;
};

// The code of a verification or decryption stopped by the limits: not enough quota.
const HRESULT XML_E_XPATH_LIMIT = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
