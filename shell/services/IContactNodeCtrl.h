#pragma once
// The face of the row control of the contact and call-history lists
// (CZRContactNodeCtrl, made by the program's custom-object factory under the
// class name kContactNodeClass). A row turns clicks into event 65836 with
// "YloNum" (the row's account) and "dwSubEventId" (2 call request, 1 menu).
#include <cstdint>

#include "platform/baselib/zrstring.h"
#include "shell/bindings/HVInterfaces.h"

constexpr uint32_t EVT_ROW = 65836;
enum : uint32_t { ROW_SUB_MENU = 1, ROW_SUB_CALL = 2 };

// {4F3B5FD6-7E6D-4181-8027-D15C4357AF47}
struct IZRContactNodeCtrl : IHVControl {
    static constexpr zr::IID kIID{0x4F3B5FD6, 0x7E6D, 0x4181, {0x80, 0x27, 0xD1, 0x5C, 0x43, 0x57, 0xAF, 0x47}};
    virtual HRESULT GetUin(uint64_t* out) = 0;
    virtual HRESULT SetUin(uint64_t uin) = 0;
    virtual HRESULT GetLineImage(CZRStringW* out) = 0;
    virtual HRESULT SetLineImage(const char16_t* path) = 0;
    virtual HRESULT SetNickNameText(const char16_t* text) = 0;
    virtual HRESULT SetNickName(const char16_t* text) = 0;
    virtual HRESULT GetHeadImage(CZRStringW* out) = 0;
    virtual HRESULT SetHeadImage(const char16_t* path) = 0;
    virtual HRESULT GetCallStatus(int32_t* out) = 0;
    virtual HRESULT SetCallStatus(int32_t status) = 0;
    virtual HRESULT GetCallTime(uint64_t* out) = 0;
    virtual HRESULT SetCallTime(uint64_t seconds) = 0;
    virtual HRESULT GetGray(BOOL* out) = 0;
    virtual HRESULT SetGray(BOOL gray) = 0;
};
// {4F3B5FD6-7E6D-4181-8027-D15C4357AF48}
inline constexpr zr::CLSID CLSID_ZRContactNodeCtrl{
    0x4F3B5FD6, 0x7E6D, 0x4181, {0x80, 0x27, 0xD1, 0x5C, 0x43, 0x57, 0xAF, 0x48}};
inline constexpr const char* kContactNodeClass = "CZRContactNodeCtrl";
