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
    // A new heap value that takes over *value's contents (moves them; *value is left empty).
    virtual void* newValueTaking(void* value) const = 0;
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
    void* newValueTaking(void* value) const override {
        return new T(std::move(*static_cast<T*>(value)));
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
    void* newValueTaking(void*) const override { return nullptr; }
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
    // As setValue, moving *value in instead of copying it.
    void takeValue(unsigned int type, void* value);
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

// The value-class side of a choice: a holder of concrete class Impl. A holder is never changed
// once built (a put builds a fresh one), so copies share it: a copy costs a count, not a deep
// copy of the value. No holder (default, clear()) reads as holding no alternative.
template <class Impl>
class CChoiceT {
public:
    CChoiceT() = default;
    CChoiceT(const CChoiceT& other) = default;
    CChoiceT& operator=(const CChoiceT& other) = default;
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
    // A fresh holder even when this object holds the only reference: another thread may have
    // just let go of a copy, and only a new holder is certain to be unseen by it. A failed copy
    // of the value leaves the object as it was.
    template <unsigned int N, class T>
    void putAs(const T& value) {
        std::shared_ptr<Impl> fresh = std::make_shared<Impl>();
        fresh->setValue(N, &value);
        m_impl = std::move(fresh);
    }
    // As putAs, moving value's contents in (value is left empty) instead of copying them.
    template <unsigned int N, class T>
    void takeAs(T& value) {
        std::shared_ptr<Impl> fresh = std::make_shared<Impl>();
        fresh->takeValue(N, &value);
        m_impl = std::move(fresh);
    }
    const Choice* holder() const { return m_impl.get(); }

private:
    std::shared_ptr<const Impl> m_impl;
};

}  // namespace ASN1
}  // namespace Trovane
