#pragma once
// Element faces, lookup by name, layout creation, framework objects, data
// objects and the platform core's name.
#include <functional>
#include <string>

#include "platform/baselib/core.h"
#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"
#include "platform/ui/data.h"
#include "platform/ui/element.h"
#include "shell/bindings/HVInterfaces.h"

// Class ids of the framework's hosts for custom objects.
inline constexpr zr::CLSID CLSID_HVControlHost = IHVControl::kIID;
inline constexpr zr::CLSID CLSID_HVStandardWinHost = IHVStandardWin::kIID;

namespace Util::HV {

// The face of a toolkit element (the custom object when one is attached to
// its host), with a reference added; null for a null element.
zr::ComPtr<IHVElement> FaceOf(ui::Element* element);

// QueryInterface for I into out (one reference); E_POINTER for null arguments.
template <class I>
HRESULT Query(zr::IUnknown* from, I** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!from) return E_POINTER;
    return from->QueryInterface(I::kIID, reinterpret_cast<void**>(out));
}
template <class I>
zr::ComPtr<I> Query(zr::IUnknown* from) {
    zr::ComPtr<I> p;
    if (from) from->QueryInterface(I::kIID, reinterpret_cast<void**>(&p));
    return p;
}

// The child named name under parent, as I (one reference in out). False when
// there is no such child or it lacks I (out empty); null arguments are
// reported.
bool FindElementByNameRaw(IHVElement* parent, const char16_t* name, const zr::IID& iid, void** out);
template <class I>
bool FindElementByName(IHVElement* parent, const char16_t* name, I** out) {
    return FindElementByNameRaw(parent, name, I::kIID, reinterpret_cast<void**>(out));
}
// The toolkit element of the child named name as U (null when missing).
template <class U>
ui::Ref<U> FindUIElement(IHVElement* parent, const char16_t* name) {
    zr::ComPtr<IHVElement> child;
    if (!FindElementByName(parent, name, &child)) return nullptr;
    return ui::Ref<U>(dynamic_cast<U*>(child->GetUIElement()));
}

// component + "lyml:" + file + "|" + id ("platformlyml:Camvale.xml|MainWnd");
// an empty component is the platform core's name.
CZRStringW MakeLayoutRef(const char16_t* file, const char16_t* id, const char16_t* component = nullptr);

// Builds the layout entry (window entries become windows). flag is unused (0).
HRESULT RawCreateHVElementByLyml(const char16_t* ref, IHVElement** out, IHVElement* parent,
                                 const char16_t* component, uint32_t flag);
// Applies the entry to an element that exists already.
HRESULT RawInitHVElementByLyml(const char16_t* ref, IHVElement* element, IHVElement* parent,
                               const char16_t* component, uint32_t flag);
// An empty component name is filled with the platform core's name first.
HRESULT CreateHVElementByLymlEx(const char16_t* ref, IHVElement** out, IHVElement* parent,
                                const char16_t* component, uint32_t flag);
HRESULT InitHVElementByLymlEx(const char16_t* ref, IHVElement* element, IHVElement* parent,
                              const char16_t* component, uint32_t flag);
// Creates and queries I: 0, or E_FAIL when creation fails or the element lacks I.
HRESULT CreateTypedHVElementByLymlRaw(const char16_t* ref, const zr::IID& iid, void** out, IHVElement* parent,
                                      const char16_t* component);
template <class I>
HRESULT CreateTypedHVElementByLyml(const char16_t* ref, I** out, IHVElement* parent, const char16_t* component) {
    return CreateTypedHVElementByLymlRaw(ref, I::kIID, reinterpret_cast<void**>(out), parent, component);
}
// Windows: on behalf of core (null: the platform core); parent: the owner window or null.
HRESULT CreateHVElementByLymlForCore(const char16_t* ref, IHVPopupWin** out, IHVElement* parent,
                                     IZRCore* core = nullptr);

// A framework object: the hosts CLSID_HVControlHost and CLSID_HVStandardWinHost.
HRESULT CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out);

// Tests: host creation fails while set.
void FailHostCreationForTest(bool fail);

// Custom objects named by layouts (<object class="X">): the class name's
// class id is created through creator (the program passes the platform
// core's object creation); the tree keeps the object until its element is
// destroyed.
using CustomObjectCreator = std::function<bool(const zr::CLSID& clsid, const zr::IID& iid, void** out)>;
void SetCustomObjectFactory(CustomObjectCreator creator);
void RegisterCustomClass(const std::string& className, const zr::CLSID& clsid);

}  // namespace Util::HV

namespace Util::Core {
// Fills name with the platform core's component name; untouched without a core.
void GetPlatformCoreName(CZRStringW& name);
}  // namespace Util::Core

namespace Util::Data {
HRESULT CreateZRData(ui::Data** out);
}  // namespace Util::Data

namespace Util::Metadata {
// Non-negative when the name holds a value of that kind.
HRESULT Get(ui::Data* data, const char* name, char16_t** out);  // free with FreeData
HRESULT Get(ui::Data* data, const char* name, int32_t* out);
HRESULT Get(ui::Data* data, const char* name, uint32_t* out);
HRESULT Get(ui::Data* data, const char* name, uint64_t* out);
HRESULT GetBOOL(ui::Data* data, const char* name, BOOL* out);
void FreeData(char16_t* text);
}  // namespace Util::Metadata
