/*
 * Lets a program class act as a toolkit element by passing calls on to a host element that it
 * creates and owns. The templates stack by inheritance, from element up to standard window, and
 * share the host pointer and the reference count held in the lowest one. A call reaches the
 * class's own override or the forwarder of the level that declares it, and goes from there to the
 * host. Interface lookup starts in the lowest QueryInterface and asks the virtual QueryFace, which
 * runs from the highest level down. The host is attached before derived constructors run and
 * detached after derived destructors finish.
 */
#pragma once
// Custom objects: program classes that look like framework elements. Each
// level wraps a host element made by the framework (Util::HV::CreateObject)
// and forwards the operations of its interface to it, so a class writes only
// what it changes. Without a host every forwarded operation reports
// ZRAssert("FALSE", <level header>, <line>) and answers E_FAIL.
//
//   struct IZRRoundHead : IHVControl { static constexpr zr::IID kIID{...}; ... };
//   class CZRRoundHead : public CHVCustomControl<CZRRoundHead, IZRRoundHead> { ... };
//
// Objects start with one reference (Util::CreateInstance hands it out). The
// host keeps a plain pointer back: whoever attaches the object to a tree
// keeps it (layout-made objects are kept by their element until destroyed).
// QueryInterface answers the class's interface, the framework chain from the
// most derived down to IHVElement, IDispatch, the faces, IProvideClassInfo;
// every interface of the chain is the same pointer.
#include <atomic>
#include <type_traits>

#include "platform/baselib/zrlog.h"
#include "shell/bindings/ComSinkPtr.h"
#include "shell/bindings/HVInterfaces.h"
#include "shell/bindings/UtilHV.h"

// Iface is the interface the class offers to callers, HostI the one it uses to talk to its host.
// Forwarders call the host directly and not one another, so overriding one operation leaves the
// others here unchanged.
template <class T, class Iface, class HostI = IHVControl>
class CHVCustomElement : public comsink::DispatchPart<Iface>, public IProvideClassInfo {
    static_assert(std::is_base_of_v<IHVElement, Iface>, "the class interface extends IHVElement");

public:
    // HostI picks the host at compile time: IHVControl, the default here, gives
    // CLSID_HVControlHost, while IHVStandardWin derives from IHVWin and gives
    // CLSID_HVStandardWinHost. A constructor has no result to return, so after a failure the
    // object still exists with a null m_pHost; GetHost() shows which case applies.
    CHVCustomElement() {
        constexpr bool window = std::is_base_of_v<IHVWin, HostI>;
        const zr::CLSID& clsid = window ? CLSID_HVStandardWinHost : CLSID_HVControlHost;
        zr::ComPtr<HostI> host;
        if (SUCCEEDED(Util::HV::CreateObject(clsid, HostI::kIID, reinterpret_cast<void**>(&host))) && host) {
            m_pHost = host;
            // Derived constructors have not run yet, so a virtual call the host makes on this
            // pointer during SetCustomObject cannot reach the overrides of the final class.
            m_pHost->SetCustomObject(static_cast<Iface*>(this));
        } else {
            ZRAssert("FALSE", "HVCustomElement", 126);
        }
    }
    // A copy would share the host, whose back pointer can name only one object, and destroying the
    // copy would detach the original.
    CHVCustomElement(const CHVCustomElement&) = delete;
    CHVCustomElement& operator=(const CHVCustomElement&) = delete;

    // Only this level implements the lookup; higher levels redirect here and add their faces
    // through QueryFace. A successful answer carries a new reference, which the caller releases.
    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        void* p = nullptr;
        // Iface reaches IUnknown by single inheritance, so one pointer serves the whole chain.
        // IUnknown itself is answered with this pointer too, although each face brings its own
        // IUnknown base; callers that compare IUnknown pointers to test identity depend on that.
        if (iid == Iface::kIID || IsChain(iid))
            p = static_cast<Iface*>(this);
        else
            p = QueryFace(iid);
        // Tested last, so a QueryFace override may answer this id first. IProvideClassInfo is a
        // separate base, and its cast must happen before the conversion to void* to give the right
        // address.
        if (!p && iid == IProvideClassInfo::kIID) p = static_cast<IProvideClassInfo*>(this);
        if (!p) return E_NOINTERFACE;
        AddRef();
        *out = p;
        return S_OK;
    }
    // fetch_add returns the old count, so a new object goes from 1 to 2 and the call returns 2.
    // Relaxed order is enough because a new reference is always made from one already held.
    uint32_t AddRef() override { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        // The release half publishes this thread's writes, and the acquire half lets the thread
        // that reaches zero see those of the others before it deletes. With one reference left,
        // fetch_sub returns 1 and left becomes 0.
        uint32_t left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // The count was taken into a local first, because no member may be touched after the
        // delete.
        if (left == 0) delete this;
        return left;
    }
    // Reports that there is no type information; a null info is accepted, and a given one is
    // cleared.
    HRESULT GetClassInfo(void** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }

    // ---- the element operations ----
    HRESULT InitElement(ui::Data* attrs) override {
        // The pattern of the forwarders below: arguments, out values and the result pass through
        // unchecked and unchanged. An override that still wants the host's behaviour calls this
        // base version.
        if (this->m_pHost) return this->m_pHost->InitElement(attrs);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT GetName(CZRStringW* out) override {
        // Without a host, out is not written, here and in the other getters, so callers check the
        // result before reading it.
        if (this->m_pHost) return this->m_pHost->GetName(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT FindChildByName(const char16_t* name, IHVElement** out) override {
        if (this->m_pHost) return this->m_pHost->FindChildByName(name, out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT AddElementDestroyListener(IHVElementDestroyListener* l) override {
        if (this->m_pHost) return this->m_pHost->AddElementDestroyListener(l);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT RemoveElementDestroyListener(IHVElementDestroyListener* l) override {
        if (this->m_pHost) return this->m_pHost->RemoveElementDestroyListener(l);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT SetCustomObject(IHVElement* custom) override {
        // This changes the host's back pointer, not m_pHost: after SetCustomObject(nullptr) the
        // object still forwards to the host.
        if (this->m_pHost) return this->m_pHost->SetCustomObject(custom);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT GetParent(IHVElement** out) override {
        if (this->m_pHost) return this->m_pHost->GetParent(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT Show(BOOL show) override {
        if (this->m_pHost) return this->m_pHost->Show(show);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT IsVisible(BOOL* out) override {
        if (this->m_pHost) return this->m_pHost->IsVisible(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT Enable(BOOL enable) override {
        if (this->m_pHost) return this->m_pHost->Enable(enable);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT IsEnabled(BOOL* out) override {
        if (this->m_pHost) return this->m_pHost->IsEnabled(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT SetText(const char16_t* text) override {
        if (this->m_pHost) return this->m_pHost->SetText(text);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT GetText(CZRStringW* out) override {
        if (this->m_pHost) return this->m_pHost->GetText(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT GetData(ui::Data** out) override {
        if (this->m_pHost) return this->m_pHost->GetData(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT SetData(ui::Data* data) override {
        if (this->m_pHost) return this->m_pHost->SetData(data);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT GetAttributes(ui::Data** out) override {
        if (this->m_pHost) return this->m_pHost->GetAttributes(out);
        return this->HostMissing("HVCustomElement", 126);
    }
    HRESULT DestroyElement() override {
        // m_pHost is not cleared here. An object kept only by its element can lose its last
        // reference during this call, so a caller that goes on using it holds a reference of its
        // own.
        if (this->m_pHost) return this->m_pHost->DestroyElement();
        return this->HostMissing("HVCustomElement", 126);
    }
    // The result is a pointer, not an HRESULT, so HostMissing is called only for its report and
    // null stands for the failure.
    ui::Element* GetUIElement() override {
        if (this->m_pHost) return this->m_pHost->GetUIElement();
        this->HostMissing("HVCustomElement", 126);
        return nullptr;
    }

    // Adds no reference: the pointer is good only as long as m_pHost holds the host. Null when the
    // constructor could not make one.
    HostI* GetHost() const { return m_pHost.Get(); }

protected:
    // Other references may keep the host alive after this object, so its plain back pointer has to
    // be cleared here, while m_pHost is still valid. Virtual because Release deletes through this
    // level.
    virtual ~CHVCustomElement() {
        if (m_pHost) m_pHost->SetCustomObject(nullptr);
    }
    // Faces of the higher levels.
    virtual void* QueryFace(const zr::IID&) { return nullptr; }
    // Joins the report and the E_FAIL result, so a forwarder can end in one return statement.
    HRESULT HostMissing(const char* header, int line) const {
        ZRAssert("FALSE", header, line);
        return E_FAIL;
    }
    // Matches an id only when Iface really extends that interface; otherwise a caller would use
    // the pointer with methods its table does not have. With an Iface built on IHVControl,
    // IHVFrame matches but IHVWin does not, and the query ends in E_NOINTERFACE unless a face
    // answers. An interface between these levels and Iface, such as IHVButton, is not listed and
    // needs a QueryFace override.
    static bool IsChain(const zr::IID& iid) {
        // The last three ids need no base test: the static_assert above guarantees IHVElement,
        // which extends IDispatch, which extends IUnknown.
        return (std::is_base_of_v<IHVStandardWin, Iface> && iid == IHVStandardWin::kIID) ||
               (std::is_base_of_v<IHVPopupWin, Iface> && iid == IHVPopupWin::kIID) ||
               (std::is_base_of_v<IHVWin, Iface> && iid == IHVWin::kIID) ||
               (std::is_base_of_v<IHVControl, Iface> && iid == IHVControl::kIID) ||
               (std::is_base_of_v<IHVFrame, Iface> && iid == IHVFrame::kIID) || iid == IHVElement::kIID ||
               iid == IDispatch::kIID || iid == zr::IID_IUnknown;
    }

    // The owning side of the pair: this object counts a reference on the host, while the host's
    // pointer back is uncounted, so the two do not keep each other alive. Null means that creation
    // failed.
    zr::ComPtr<HostI> m_pHost;

private:
    // One count covers the object and all its faces; the initial 1 belongs to the creator.
    std::atomic<uint32_t> m_nRef{1};
};

// Adds the child, size and drawing operations, plus two faces that lie outside the Iface chain and
// so have their own addresses.
template <class T, class Iface, class HostI = IHVControl>
class CHVCustomFrame : public CHVCustomElement<T, Iface, HostI>, public IHVMessageSupporter, public IHVFrameMessage {
    static_assert(std::is_base_of_v<IHVFrame, Iface>, "the class interface extends IHVFrame");
    using Base = CHVCustomElement<T, Iface, HostI>;

public:
    // The two faces bring their own pure QueryInterface, AddRef and Release, which the versions in
    // Base do not override. Without these three redirections the class would stay abstract; with
    // them every face uses the same lookup and the same count.
    HRESULT QueryInterface(const zr::IID& iid, void** out) override { return Base::QueryInterface(iid, out); }
    uint32_t AddRef() override { return Base::AddRef(); }
    uint32_t Release() override { return Base::Release(); }

    // ---- the frame operations ----
    HRESULT AddChild(IHVElement* child, int32_t index) override {
        // The this-> is required from this level up: m_pHost sits in a base that depends on the
        // template parameters, where a plain name is not looked up.
        if (this->m_pHost) return this->m_pHost->AddChild(child, index);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT RemoveChild(IHVElement* child) override {
        if (this->m_pHost) return this->m_pHost->RemoveChild(child);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT GetChildCount(uint32_t* out) override {
        if (this->m_pHost) return this->m_pHost->GetChildCount(out);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT GetChild(uint32_t index, IHVElement** out) override {
        if (this->m_pHost) return this->m_pHost->GetChild(index, out);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT CreateChild(const char16_t* kind, const char16_t* name, IHVElement** out) override {
        if (this->m_pHost) return this->m_pHost->CreateChild(kind, name, out);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetSize(int32_t w, int32_t h) override {
        if (this->m_pHost) return this->m_pHost->SetSize(w, h);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT GetSize(int32_t* w, int32_t* h) override {
        if (this->m_pHost) return this->m_pHost->GetSize(w, h);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetPos(int32_t x, int32_t y) override {
        if (this->m_pHost) return this->m_pHost->SetPos(x, y);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT GetRect(gfx::Rect* out) override {
        if (this->m_pHost) return this->m_pHost->GetRect(out);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetBackgroundImage(const char16_t* path) override {
        if (this->m_pHost) return this->m_pHost->SetBackgroundImage(path);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetImage(const char16_t* path) override {
        if (this->m_pHost) return this->m_pHost->SetImage(path);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetOpacity(int32_t opacity) override {
        if (this->m_pHost) return this->m_pHost->SetOpacity(opacity);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT SetZOrder(int32_t z) override {
        if (this->m_pHost) return this->m_pHost->SetZOrder(z);
        return this->HostMissing("HVCustomFrame", 99);
    }
    HRESULT Invalidate() override {
        if (this->m_pHost) return this->m_pHost->Invalidate();
        return this->HostMissing("HVCustomFrame", 99);
    }

    // ---- message supporter face ----
    HRESULT AddMessageListener(IHVMessageListener* l) override {
        // The listener face is not part of HostI, so the host is queried for it on each call and
        // the reference is dropped on return. An empty result goes to HostMissing, so this report
        // can also mean a host that does not answer the face.
        zr::ComPtr<IHVMessageSupporter> f = Util::HV::Query<IHVMessageSupporter>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomFrame", 102);
        return f->AddMessageListener(l);
    }
    HRESULT RemoveMessageListener(IHVMessageListener* l) override {
        zr::ComPtr<IHVMessageSupporter> f = Util::HV::Query<IHVMessageSupporter>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomFrame", 103);
        return f->RemoveMessageListener(l);
    }

    // ---- frame message face: classes override HandleMessage and hand the
    // rest to this default ----
    HRESULT HandleMessage(ui::Message* msg, intptr_t* handled) override {
        // On failure *handled is not written, so the caller sets it to zero beforehand.
        zr::ComPtr<IHVFrameMessage> f = Util::HV::Query<IHVFrameMessage>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomFrame", 110);
        return f->HandleMessage(msg, handled);
    }
    // Not the way to pass on a message from a HandleMessage override: SendMessage runs the
    // listeners again, whereas the base HandleMessage goes to the host's default handling.
    HRESULT SendMessage(ui::Message* msg, intptr_t* handled) override {
        zr::ComPtr<IHVFrameMessage> f = Util::HV::Query<IHVFrameMessage>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomFrame", 111);
        return f->SendMessage(msg, handled);
    }

protected:
    // Each face is cast to its own type before it becomes void*, since the address differs from
    // that of Iface; a wrong cast would make callers use another interface's method table. Unknown
    // ids go down to Base and end as null at the element level.
    void* QueryFace(const zr::IID& iid) override {
        if (iid == IHVMessageSupporter::kIID) return static_cast<IHVMessageSupporter*>(this);
        if (iid == IHVFrameMessage::kIID) return static_cast<IHVFrameMessage*>(this);
        return Base::QueryFace(iid);
    }
};

// Adds focus, cursor and text operations and the event source face.
template <class T, class Iface, class HostI = IHVControl>
class CHVCustomControl : public CHVCustomFrame<T, Iface, HostI>, public IHVEventSource {
    static_assert(std::is_base_of_v<IHVControl, Iface>, "the class interface extends IHVControl");
    using Base = CHVCustomFrame<T, Iface, HostI>;

public:
    // Needed again because IHVEventSource brings another set of pure IUnknown methods.
    HRESULT QueryInterface(const zr::IID& iid, void** out) override { return Base::QueryInterface(iid, out); }
    uint32_t AddRef() override { return Base::AddRef(); }
    uint32_t Release() override { return Base::Release(); }

    // ---- the control operations ----
    HRESULT SetFocus() override {
        if (this->m_pHost) return this->m_pHost->SetFocus();
        return this->HostMissing("HVCustomControl", 42);
    }
    HRESULT HasFocus(BOOL* out) override {
        if (this->m_pHost) return this->m_pHost->HasFocus(out);
        return this->HostMissing("HVCustomControl", 42);
    }
    HRESULT SetCursor(const char16_t* name) override {
        if (this->m_pHost) return this->m_pHost->SetCursor(name);
        return this->HostMissing("HVCustomControl", 42);
    }
    HRESULT SetTextColor(uint32_t argb) override {
        if (this->m_pHost) return this->m_pHost->SetTextColor(argb);
        return this->HostMissing("HVCustomControl", 42);
    }
    HRESULT GetRowCount(int32_t* out) override {
        if (this->m_pHost) return this->m_pHost->GetRowCount(out);
        return this->HostMissing("HVCustomControl", 42);
    }

    // ---- event source face ----
    HRESULT Advise(uint32_t eventId, IHVEventListener* l) override {
        // Subscriptions are kept by the host, not here. Advise, Unadvise and FireEvent all go to
        // the host's face, so listeners advised through this object and directly on the host are
        // served alike.
        zr::ComPtr<IHVEventSource> f = Util::HV::Query<IHVEventSource>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomControl", 45);
        return f->Advise(eventId, l);
    }
    HRESULT Unadvise(IHVEventListener* l) override {
        zr::ComPtr<IHVEventSource> f = Util::HV::Query<IHVEventSource>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomControl", 46);
        return f->Unadvise(l);
    }
    HRESULT FireEvent(uint32_t eventId, ui::Data* arg) override {
        zr::ComPtr<IHVEventSource> f = Util::HV::Query<IHVEventSource>(this->m_pHost.Get());
        if (!f) return this->HostMissing("HVCustomControl", 47);
        return f->FireEvent(eventId, arg);
    }

protected:
    // For example, a query for IHVMessageSupporter on a window class passes the window and control
    // levels and is answered by the frame level.
    void* QueryFace(const zr::IID& iid) override {
        if (iid == IHVEventSource::kIID) return static_cast<IHVEventSource*>(this);
        return Base::QueryFace(iid);
    }
};

// HostI now defaults to IHVStandardWin, so the constructor makes a window host and the levels
// above find their operations on m_pHost.
template <class T, class Iface, class HostI = IHVStandardWin>
class CHVCustomWin : public CHVCustomControl<T, Iface, HostI>, public IHVWindowFace {
    static_assert(std::is_base_of_v<IHVWin, Iface>, "the class interface extends IHVWin");
    // Enough for the operations of this level only. The popup level also calls SetOwner and
    // DoModal on the host, so HostI = IHVWin passes this check but does not compile there.
    static_assert(std::is_base_of_v<IHVWin, HostI>, "windows have a window host");
    using Base = CHVCustomControl<T, Iface, HostI>;

public:
    HRESULT QueryInterface(const zr::IID& iid, void** out) override { return Base::QueryInterface(iid, out); }
    uint32_t AddRef() override { return Base::AddRef(); }
    uint32_t Release() override { return Base::Release(); }

    // ---- the window operations ----
    HRESULT ShowWindow(int32_t cmd) override {
        if (this->m_pHost) return this->m_pHost->ShowWindow(cmd);
        // From this level up the reported number identifies the operation, not just the level. It
        // rises by 3 in order of declaration: ShowWindow reports 14, and CloseWindow, ten places
        // later, 14 + 10 * 3 = 44.
        return this->HostMissing("HVCustomWin", 14);
    }
    HRESULT IsWindowVisible(BOOL* out) override {
        if (this->m_pHost) return this->m_pHost->IsWindowVisible(out);
        return this->HostMissing("HVCustomWin", 17);
    }
    HRESULT IsMinimized(BOOL* out) override {
        if (this->m_pHost) return this->m_pHost->IsMinimized(out);
        return this->HostMissing("HVCustomWin", 20);
    }
    HRESULT SetTitle(const char16_t* title) override {
        if (this->m_pHost) return this->m_pHost->SetTitle(title);
        return this->HostMissing("HVCustomWin", 23);
    }
    HRESULT SetIcon(const char16_t* path, BOOL big) override {
        if (this->m_pHost) return this->m_pHost->SetIcon(path, big);
        return this->HostMissing("HVCustomWin", 26);
    }
    HRESULT MoveWindow(int32_t x, int32_t y) override {
        if (this->m_pHost) return this->m_pHost->MoveWindow(x, y);
        return this->HostMissing("HVCustomWin", 29);
    }
    HRESULT GetWindowPos(int32_t* x, int32_t* y) override {
        if (this->m_pHost) return this->m_pHost->GetWindowPos(x, y);
        return this->HostMissing("HVCustomWin", 32);
    }
    HRESULT CenterWindow() override {
        if (this->m_pHost) return this->m_pHost->CenterWindow();
        return this->HostMissing("HVCustomWin", 35);
    }
    HRESULT BringToFront() override {
        if (this->m_pHost) return this->m_pHost->BringToFront();
        return this->HostMissing("HVCustomWin", 38);
    }
    HRESULT RequestClose() override {
        if (this->m_pHost) return this->m_pHost->RequestClose();
        return this->HostMissing("HVCustomWin", 41);
    }
    HRESULT CloseWindow() override {
        if (this->m_pHost) return this->m_pHost->CloseWindow();
        return this->HostMissing("HVCustomWin", 44);
    }
    // One override fills two slots, since IHVWin and IHVWindowFace both declare GetWindowId with
    // this signature. Changing it in only one of them would leave the other pure.
    HRESULT GetWindowId(uint32_t* out) override {
        if (this->m_pHost) return this->m_pHost->GetWindowId(out);
        return this->HostMissing("HVCustomWin", 47);
    }

protected:
    void* QueryFace(const zr::IID& iid) override {
        if (iid == IHVWindowFace::kIID) return static_cast<IHVWindowFace*>(this);
        return Base::QueryFace(iid);
    }
};

// Adds no face, so the IUnknown redirections and QueryFace of the window level still serve;
// IsChain answers the id of IHVPopupWin.
template <class T, class Iface, class HostI = IHVStandardWin>
class CHVCustomPopupWin : public CHVCustomWin<T, Iface, HostI> {
    static_assert(std::is_base_of_v<IHVPopupWin, Iface>, "the class interface extends IHVPopupWin");

public:
    // ---- the popup-window operations ----
    HRESULT SetOwner(IHVWin* owner) override {
        if (this->m_pHost) return this->m_pHost->SetOwner(owner);
        return this->HostMissing("HVCustomPopupWin", 14);
    }
    HRESULT DoModal(IHVWin* owner, int32_t* result) override {
        // The call lasts until EndModal, and handlers run meanwhile may release the object, so the
        // caller holds a reference until it returns. Without a host, *result is not written.
        if (this->m_pHost) return this->m_pHost->DoModal(owner, result);
        return this->HostMissing("HVCustomPopupWin", 17);
    }
    // Called from a handler while DoModal is still running on the same host: EndModal(2) makes
    // that DoModal deliver 2 in *result.
    HRESULT EndModal(int32_t result) override {
        if (this->m_pHost) return this->m_pHost->EndModal(result);
        return this->HostMissing("HVCustomPopupWin", 20);
    }
    HRESULT SetLayered(BOOL on) override {
        if (this->m_pHost) return this->m_pHost->SetLayered(on);
        return this->HostMissing("HVCustomPopupWin", 23);
    }
};

// The top level: a class built on it answers every framework interface from IHVStandardWin down to
// IHVElement, and the faces of the levels below.
template <class T, class Iface, class HostI = IHVStandardWin>
class CHVCustomStandardWin : public CHVCustomPopupWin<T, Iface, HostI> {
    static_assert(std::is_base_of_v<IHVStandardWin, Iface>, "the class interface extends IHVStandardWin");

public:
    // ---- the standard-window operations ----
    HRESULT SetFullScreenFlag(BOOL on) override {
        if (this->m_pHost) return this->m_pHost->SetFullScreenFlag(on);
        return this->HostMissing("HVCustomStandardWin", 12);
    }
    HRESULT SaveScreenshot(const char16_t* path) override {
        if (this->m_pHost) return this->m_pHost->SaveScreenshot(path);
        return this->HostMissing("HVCustomStandardWin", 15);
    }
};
