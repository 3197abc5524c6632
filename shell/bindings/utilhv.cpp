// Element lookup by name, layout creation, data objects.
#include <cstring>

#include "platform/ui/layout.h"
#include "shell/bindings/UtilHV.h"
#include "shell/bindings/UtilPerf.h"

namespace {

// Constructing std::string from a null pointer is undefined, so null becomes an empty string here;
// the layout calls below take UTF-8.
std::string U8(const char16_t* s) { return s ? ZRUtf16ToUtf8(s) : std::string(); }

// An empty component falls back to the platform core's name. If that cannot be read either, the
// result stays empty and no error is reported.
CZRStringW ComponentOrPlatform(const char16_t* component) {
    CZRStringW name(component);
    if (name.IsEmpty()) Util::Core::GetPlatformCoreName(name);
    return name;
}

}  // namespace

namespace Util::Core {

// Writes name only on success; when the core or its name is unavailable, the caller's value stays
// as it was.
void GetPlatformCoreName(CZRStringW& name) {
    zr::ComPtr<IZRCore> core;
    if (FAILED(Util::Core::GetPlatformCore(&core)) || !core) return;
    BSTR b = nullptr;
    // The length comes from the BSTR itself rather than from a search for a terminator. The text
    // is copied because b is freed on the next line.
    if (SUCCEEDED(core->GetComponentName(&b)) && b) name = CZRStringW(b, ZRSysStringLen(b));
    ZRSysFreeString(b);
}

}  // namespace Util::Core

namespace Util::HV {

// Once the arguments pass, *out is either a valid interface, whose reference the caller must
// release, or null.
bool FindElementByNameRaw(IHVElement* parent, const char16_t* name, const zr::IID& iid, void** out) {
    if (!parent || !name || !out) {
        ZRAssert("FALSE", "UtilHV", 347);
        return false;
    }
    *out = nullptr;
    zr::ComPtr<IHVElement> child;
    if (FAILED(parent->FindChildByName(name, &child)) || !child) return false;
    // A QueryInterface that succeeds but yields null counts as not found, so true guarantees a
    // usable pointer.
    if (FAILED(child->QueryInterface(iid, out)) || !*out) {
        *out = nullptr;
        return false;
    }
    return true;
}

// Joins the parts without a separator after the component: component "core", file "a.xml" and id
// "Main" give "corelyml:a.xml|Main". A null file or id leaves its place empty.
CZRStringW MakeLayoutRef(const char16_t* file, const char16_t* id, const char16_t* component) {
    return ComponentOrPlatform(component) + u"lyml:" + (file ? file : u"") + u"|" + (id ? id : u"");
}

HRESULT RawCreateHVElementByLyml(const char16_t* ref, IHVElement** out, IHVElement* parent, const char16_t*,
                                 uint32_t) {
    if (!ref || !out) return E_POINTER;
    *out = nullptr;
    ui::Element* p = parent ? parent->GetUIElement() : nullptr;
    // The local Ref keeps the new element alive until the interface made from it is detached into
    // *out, which hands that reference to the caller.
    ui::Ref<ui::Element> e = ui::CreateFromLayout(U8(ref), p);
    if (!e) return E_FAIL;
    *out = FaceOf(e.get()).Detach();
    return *out ? S_OK : E_FAIL;
}

HRESULT RawInitHVElementByLyml(const char16_t* ref, IHVElement* element, IHVElement*, const char16_t*, uint32_t) {
    if (!ref || !element) return E_POINTER;
    ui::Element* e = element->GetUIElement();
    return e && ui::InitFromLayout(U8(ref), e) ? S_OK : E_FAIL;
}

HRESULT CreateHVElementByLymlEx(const char16_t* ref, IHVElement** out, IHVElement* parent, const char16_t* component,
                                uint32_t flag) {
    CZRStringW name = ComponentOrPlatform(component);
    return RawCreateHVElementByLyml(ref, out, parent, name.c_str(), flag);
}

HRESULT InitHVElementByLymlEx(const char16_t* ref, IHVElement* element, IHVElement* parent,
                              const char16_t* component, uint32_t flag) {
    CZRStringW name = ComponentOrPlatform(component);
    CPerfRecordScope scope(u"UtilHV", 161, 1, u"Util::HV::InitHVElementByLymlEx",
                           CZRStringW(u"*.InitHVElementByLymlEx") + Util::Perf::MakeAddrTag(ref));
    return RawInitHVElementByLyml(ref, element, parent, name.c_str(), flag);
}

// Creates through the untyped path, then asks for iid. The ComPtr drops the untyped reference on
// return, so the caller owns just the typed one.
HRESULT CreateTypedHVElementByLymlRaw(const char16_t* ref, const zr::IID& iid, void** out, IHVElement* parent,
                                      const char16_t* component) {
    if (!out) return E_POINTER;
    *out = nullptr;
    zr::ComPtr<IHVElement> e;
    // Each creation error is flattened to E_FAIL; only a null out is reported as E_POINTER.
    if (FAILED(CreateHVElementByLymlEx(ref, &e, parent, component, 0)) || !e) return E_FAIL;
    if (FAILED(e->QueryInterface(iid, out)) || !*out) {
        *out = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

// A null core means the platform's. If no name can be read, the empty string passed on makes
// CreateHVElementByLymlEx try the platform name again.
HRESULT CreateHVElementByLymlForCore(const char16_t* ref, IHVPopupWin** out, IHVElement* parent, IZRCore* core) {
    zr::ComPtr<IZRCore> c(core);
    if (!c) Util::Core::GetPlatformCore(&c);
    CZRStringW name;
    if (c) {
        BSTR b = nullptr;
        if (SUCCEEDED(c->GetComponentName(&b)) && b) name = CZRStringW(b, ZRSysStringLen(b));
        ZRSysFreeString(b);
    }
    return CreateTypedHVElementByLyml<IHVPopupWin>(ref, out, parent, name.c_str());
}

}  // namespace Util::HV

namespace Util::Data {

// The caller receives one counted reference and must release it.
HRESULT CreateZRData(ui::Data** out) {
    if (!out) return E_POINTER;
    *out = new ui::Data();
    (*out)->AddRef();
    return S_OK;
}

}  // namespace Util::Data

namespace Util::Metadata {

// The text is copied into an array the caller owns and must give back through FreeData.
HRESULT Get(ui::Data* data, const char* name, char16_t** out) {
    if (!data || !name || !out) return E_POINTER;
    *out = nullptr;
    std::u16string t;
    if (!data->GetText(name, t)) return E_FAIL;
    // One extra unit holds the terminator: "abc" takes 4 units, 8 bytes, and the copy below
    // includes it.
    auto* p = new char16_t[t.size() + 1];
    std::memcpy(p, t.c_str(), (t.size() + 1) * sizeof(char16_t));
    *out = p;
    return S_OK;
}
HRESULT Get(ui::Data* data, const char* name, int32_t* out) {
    if (!data || !name || !out) return E_POINTER;
    return data->GetI32(name, *out) ? S_OK : E_FAIL;
}
HRESULT Get(ui::Data* data, const char* name, uint32_t* out) {
    if (!data || !name || !out) return E_POINTER;
    return data->GetU32(name, *out) ? S_OK : E_FAIL;
}
HRESULT Get(ui::Data* data, const char* name, uint64_t* out) {
    if (!data || !name || !out) return E_POINTER;
    return data->GetU64(name, *out) ? S_OK : E_FAIL;
}
HRESULT GetBOOL(ui::Data* data, const char* name, BOOL* out) {
    if (!data || !name || !out) return E_POINTER;
    // BOOL is an integer type, not bool, so the value is read into a real bool and then mapped to
    // TRUE or FALSE.
    bool b = false;
    if (!data->GetBool(name, b)) return E_FAIL;
    *out = b ? TRUE : FALSE;
    return S_OK;
}
// Must stay delete[] to match the new[] in the text overload of Get.
void FreeData(char16_t* text) { delete[] text; }

}  // namespace Util::Metadata
