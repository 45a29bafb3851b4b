// The XPath limits, read from the configuration store under \config\XAdES each time a run asks;
// a missing or out-of-range value means the default (xml_xpath_filter.h).
#include "support/support.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

// Each getter reads its path afresh and caches nothing, so two calls may differ if the store
// changes between them.
const char kOperationLimitPath[] = "\\config\\XAdES\\XPathOperationLimit";
const char kPerNodePath[] = "\\config\\XAdES\\XPathOperationsPerNode";
const char kPerCharacterPath[] = "\\config\\XAdES\\XPathOperationsPerCharacter";
const char kDepthLimitPath[] = "\\config\\XAdES\\XPathDepthLimit";

}  // namespace

// Zero is refused as well as negatives: a stored 0 gives 1000000, not an empty allowance.
unsigned long XPathOperationLimit() {
    long value = 0;
    if (support_registry_get_long(kOperationLimitPath, &value) == 0 && value >= 1) {
        // The sign test must come before this cast, which would turn -1 into the largest unsigned
        // long.
        return static_cast<unsigned long>(value);
    }
    return kXPathDefaultOperationLimit;
}

// Zero is accepted here, unlike in the operation limit: text then adds nothing, while a stored -1
// gives 16.
unsigned long XPathOperationsPerCharacter() {
    long value = 0;
    if (support_registry_get_long(kPerCharacterPath, &value) == 0 && value >= 0) {
        return static_cast<unsigned long>(value);
    }
    return kXPathDefaultOperationsPerCharacter;
}

// Zero is valid here too and leaves nodes adding nothing; a failed read gives 256.
unsigned long XPathOperationsPerNode() {
    long value = 0;
    if (support_registry_get_long(kPerNodePath, &value) == 0 && value >= 0) {
        return static_cast<unsigned long>(value);
    }
    return kXPathDefaultOperationsPerNode;
}

// The smallest depth accepted is 1; a stored 0 gives 64.
long XPathDepthLimit() {
    long value = 0;
    if (support_registry_get_long(kDepthLimitPath, &value) == 0 && value >= 1) {
        return value;
    }
    return kXPathDefaultDepthLimit;
}
