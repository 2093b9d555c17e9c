// Smart pointers that cast a node to one of its interfaces (null when it does not offer it).
#pragma once

#include <GenApi/Interfaces.h>

namespace GenApi {

template <class T, class B = IBase>
class CPointer {
public:
    CPointer() = default;
    template <class U>
    CPointer(U* p) : p_(p ? dynamic_cast<T*>(p) : nullptr) {}
    template <class U>
    CPointer& operator=(U* p) {
        p_ = p ? dynamic_cast<T*>(p) : nullptr;
        return *this;
    }
    bool IsValid() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    operator T*() const { return p_; }
    T* operator->() const {
        if (!p_) throw GenICam::AccessException("NULL pointer dereferenced");
        return p_;
    }
    T& operator*() const {
        if (!p_) throw GenICam::AccessException("NULL pointer dereferenced");
        return *p_;
    }
    void Release() { p_ = nullptr; }

private:
    T* p_ = nullptr;
};

using CNodePtr = CPointer<INode>;
using CValuePtr = CPointer<IValue>;
using CIntegerPtr = CPointer<IInteger>;
using CFloatPtr = CPointer<IFloat>;
using CBooleanPtr = CPointer<IBoolean>;
using CStringPtr = CPointer<IString>;
using CCommandPtr = CPointer<ICommand>;
using CRegisterPtr = CPointer<IRegister>;
using CCategoryPtr = CPointer<ICategory>;
using CEnumerationPtr = CPointer<IEnumeration>;
using CEnumEntryPtr = CPointer<IEnumEntry>;
using CPortPtr = CPointer<IPort>;

}  // namespace GenApi
