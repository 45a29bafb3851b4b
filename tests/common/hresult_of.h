// The HRESULT that a call raises as ATL::CAtlException, S_OK when it raises nothing.
#pragma once

#include <functional>

#include "atl/atlexcept.h"

inline HRESULT hresultOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
    return S_OK;
}
