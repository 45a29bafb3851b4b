// The choice holder.
#include "asn1/choice.h"

namespace Trovane {
namespace ASN1 {

// Swaps the value a holder owns through the handler for its alternative number: the new value is
// built first, the old one is then deleted under its old number, and a null from the handler sets
// the number to 0.
const ChoiceValueTraitsT<void*, 0> ChoiceValueTraitsT<void*, 0>::instance{};

Choice::~Choice() = default;

void Choice::release() {
    findTraits(m_type)->deleteValue(m_value);
    m_value = nullptr;
    m_type = 0;
}

void Choice::setValue(unsigned int type, const void* value) {
    void* fresh = findTraits(type)->newValue(value);
    findTraits(m_type)->deleteValue(m_value);
    m_value = fresh;
    m_type = fresh != nullptr ? type : 0;
}

void Choice::takeValue(unsigned int type, void* value) {
    void* fresh = findTraits(type)->newValueTaking(value);
    findTraits(m_type)->deleteValue(m_value);
    m_value = fresh;
    m_type = fresh != nullptr ? type : 0;
}

void Choice::copyFrom(const Choice& other) {
    setValue(other.m_type, other.m_value);
}

}  // namespace ASN1
}  // namespace Trovane
