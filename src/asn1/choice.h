// The holder of one CHOICE alternative and the per-alternative value handlers, shared by the value
// classes whose ASN.1 type is a CHOICE (general names, times, other hashes, distribution point
// names).
#pragma once

#include <memory>
#include <utility>

#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// Copies and releases the values of one alternative; stateless, one constant instance per type.
class ChoiceValueTraits {
public:
    virtual ~ChoiceValueTraits() = default;
    virtual bool isType(unsigned int type) const = 0;
    // Destroys a value made by newValue; null is ignored.
    virtual void deleteValue(void* value) const = 0;
    // A new heap copy of *value.
    virtual void* newValue(const void* value) const = 0;
    // *to = *from.
    virtual void copyValue(void* to, const void* from) const = 0;
};

template <class T, unsigned int N>
class ChoiceValueTraitsT : public ChoiceValueTraits {
public:
    static const ChoiceValueTraitsT instance;
    bool isType(unsigned int type) const override { return type == N; }
    void deleteValue(void* value) const override { delete static_cast<T*>(value); }
    void* newValue(const void* value) const override {
        return new T(*static_cast<const T*>(value));
    }
    void copyValue(void* to, const void* from) const override {
        *static_cast<T*>(to) = *static_cast<const T*>(from);
    }
};

// The empty alternative: no value to copy or release.
template <>
class ChoiceValueTraitsT<void*, 0> : public ChoiceValueTraits {
public:
    static const ChoiceValueTraitsT instance;
    bool isType(unsigned int type) const override { return type == 0; }
    void deleteValue(void*) const override {}
    void* newValue(const void*) const override { return nullptr; }
    void copyValue(void*, const void*) const override {}
};

template <class T, unsigned int N>
const ChoiceValueTraitsT<T, N> ChoiceValueTraitsT<T, N>::instance{};

typedef ChoiceValueTraitsT<void*, 0> EmptyChoiceValueTraits;

// One alternative number (0: none) and the value it owns. findTraits never returns null: a number
// the concrete holder does not know yields the empty handler.
class Choice {
public:
    Choice() = default;
    Choice(const Choice&) = delete;
    Choice& operator=(const Choice&) = delete;
    virtual ~Choice();
    virtual const ChoiceValueTraits* findTraits(unsigned int type) const = 0;

    unsigned int get_type() const { return m_type; }
    const void* get_value() const { return m_value; }

    // Replaces the alternative by a copy of *value under type. The old value is released only
    // after the new one is built, so a failed copy leaves the holder as it was.
    void setValue(unsigned int type, const void* value);
    // This (empty) holder takes a copy of other's alternative.
    void copyFrom(const Choice& other);

protected:
    // Releases the value through the handler of its number; every concrete holder's destructor
    // calls it (the base destructor can no longer reach the concrete findTraits).
    void release();

private:
    unsigned int m_type = 0;
    void* m_value = nullptr;
};

// The value-class side of a choice: an owned holder of concrete class Impl, deep-copied; clear()
// drops the holder (a cleared object reads as holding no alternative).
template <class Impl>
class CChoiceT {
public:
    CChoiceT() : m_impl(new Impl) {}
    CChoiceT(const CChoiceT& other) : m_impl(copyOf(other)) {}
    CChoiceT& operator=(const CChoiceT& other) {
        if (m_impl != other.m_impl) {
            std::unique_ptr<Impl> copy(copyOf(other));
            m_impl = std::move(copy);
        }
        return *this;
    }
    ~CChoiceT() = default;

    unsigned int get_type() const { return m_impl ? m_impl->get_type() : 0; }
    void clear() { m_impl.reset(); }

protected:
    // The held value of alternative N, or null when another one is held.
    template <class T, unsigned int N>
    const T* getAs() const {
        if (!m_impl || m_impl->get_type() != N) {
            return nullptr;
        }
        return static_cast<const T*>(m_impl->get_value());
    }
    template <unsigned int N, class T>
    void putAs(const T& value) {
        if (!m_impl) {
            m_impl.reset(new Impl);
        }
        m_impl->setValue(N, &value);
    }
    const Choice* holder() const { return m_impl.get(); }

private:
    static Impl* copyOf(const CChoiceT& other) {
        std::unique_ptr<Impl> copy(new Impl);
        if (other.m_impl) {
            copy->copyFrom(*other.m_impl);
        }
        return copy.release();
    }

    std::unique_ptr<Impl> m_impl;
};

}  // namespace ASN1
}  // namespace Trovane
