#pragma once
// The configuration service: named configurations of sections with named
// integer values, each kept as a small text file "<name>.cfg" in a named
// file system ("Setting:" unless the file-system service selects another).
// A configuration that has no file yet opens empty. Changes are written
// atomically by Save or by the end of the access (EndConfigAccess).
#include <cstdint>

#include "platform/baselib/zrcom.h"

// {19D267E3-6D41-42A2-8F8C-3241F070F68E}
inline constexpr zr::GUID SID_ZRFileSystemService{0x19D267E3, 0x6D41, 0x42A2, {0x8F, 0x8C, 0x32, 0x41, 0xF0, 0x70, 0xF6, 0x8E}};
// {36E6FF01-0B47-460C-83F8-D7FE4628D3EE}
inline constexpr zr::GUID SID_ZRConfigService{0x36E6FF01, 0x0B47, 0x460C, {0x83, 0xF8, 0xD7, 0xFE, 0x46, 0x28, 0xD3, 0xEE}};
// Interface ids of the objects below.
inline constexpr zr::IID IID_IZRFileSystemService = SID_ZRFileSystemService;
inline constexpr zr::IID IID_IZRConfigService = SID_ZRConfigService;
inline constexpr zr::IID IID_IZRConfig{0x36E6FF02, 0x0B47, 0x460C, {0x83, 0xF8, 0xD7, 0xFE, 0x46, 0x28, 0xD3, 0xEE}};
inline constexpr zr::IID IID_IZRConfigSection{0x36E6FF03, 0x0B47, 0x460C, {0x83, 0xF8, 0xD7, 0xFE, 0x46, 0x28, 0xD3, 0xEE}};

struct IZRFileSystemService : zr::IUnknown {
    // Selects the file system the configuration service keeps its files in
    // (the shell passes the same name twice). E_FAIL when it is not mounted.
    virtual HRESULT SelectFileSystem(const char16_t* configFileSystem, const char16_t* storeFileSystem) = 0;
};

struct IZRConfigSection : zr::IUnknown {
    // E_FAIL when the value is missing or not an integer.
    virtual HRESULT GetInt(const char16_t* name, int32_t* out) = 0;
    virtual HRESULT SetInt(const char16_t* name, int32_t value) = 0;
};

struct IZRConfig : zr::IUnknown {
    // E_FAIL when the section is absent.
    virtual HRESULT OpenSection(const char16_t* name, IZRConfigSection** out) = 0;
    // Opens the section, making it when absent.
    virtual HRESULT CreateSection(const char16_t* name, IZRConfigSection** out) = 0;
    // Values of the configuration's own (unnamed) section.
    virtual HRESULT GetInt(const char16_t* name, int32_t* out) = 0;
    virtual HRESULT SetInt(const char16_t* name, int32_t value) = 0;
    // Writes the file now (S_FALSE when nothing changed).
    virtual HRESULT Save() = 0;
};

struct IZRConfigService : zr::IUnknown {
    // Opens a configuration by name; a missing file gives an empty one. The
    // two numbers are accepted for the callers' sake. E_FAIL when the file
    // system cannot be resolved or the name is not a plain file name.
    virtual HRESULT OpenConfig(const char16_t* name, int32_t a, int32_t b, IZRConfig** out) = 0;
    // Ends an access: writes every configuration changed since the last end.
    virtual HRESULT EndConfigAccess() = 0;
};

// The two services (made by the platform core; exposed for tests).
IZRFileSystemService* CreateFileSystemService(IZRConfigService* config);
IZRConfigService* CreateConfigService();
