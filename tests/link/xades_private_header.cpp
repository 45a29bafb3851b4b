// Code outside the XAdES subsystem that reaches for one of its headers: the compiler must refuse
// it (the test passes on the refusal's message), as the subsystem's headers are not an interface.
#include "xades/xml/xml_document.h"

int main() {
    return 0;
}
