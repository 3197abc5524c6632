#pragma once
// Objects of the program itself.
#include <new>

#include "platform/baselib/core.h"
#include "platform/baselib/zrlog.h"

namespace Util {

// A new object of class T (made in the program, never registered) in out
// with one reference. T starts with one reference, as zr::RefCounted and the
// custom wrappers do. False (reported) for a null out or a failed creation.
template <class T>
bool CreateInstance(T** out) {
    if (!out) {
        ZRAssert("FALSE", "Util", 144);
        return false;
    }
    *out = nullptr;
    T* p = new (std::nothrow) T();
    if (!p) {
        ZRAssert("FALSE", "Util", 152);
        return false;
    }
    *out = p;
    return true;
}

}  // namespace Util
