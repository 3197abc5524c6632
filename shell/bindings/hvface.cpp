// The face of every toolkit element: one object kept with the element (its
// reference count is the element's), implementing the element chain, the
// widget interface of the element's kind and the event, message and frame
// faces.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "shell/bindings/HVCustom.h"
#include "shell/bindings/UtilHV.h"

namespace {

// Maps a null pointer to an empty string, so the setters below can pass optional text straight on
// without checking it first.
std::string U8(const char16_t* s) { return s ? ZRUtf16ToUtf8(s) : std::string(); }
std::u16string U16(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// Host elements of custom objects route their behaviour through the object.
class HostBase {
public:
    virtual ~HostBase() = default;
    // Runs the toolkit's own handling without asking the custom object. A custom object that
    // doesn't want a message gets here through NativeFace::HandleMessage. Calling the element's
    // virtual HandleMessage instead would lead back into the same object.
    virtual intptr_t DefaultHandle(ui::Message& m) = 0;
    // Counterpart of DefaultHandle for attributes, reached through NativeFace::InitElement.
    virtual void DefaultApply(const ui::Data& d) = 0;
};

class NativeFace;
NativeFace* AttachedFace(ui::Element* e);

// One class carries the interfaces of all widget kinds, and Find decides by the element's real
// type which of them a caller may get. The widget methods still check the type themselves, since
// the chain IHVElement, IHVFrame, IHVControl is given out for any element. State lives in the
// element; the face adds just the custom object link and the records needed to take listeners off
// again.
class NativeFace final : public ui::Element::Attachment,
                         public IHVStandardWin,
                         public IHVCheckButton,
                         public IHVRichStatic,
                         public IHVStatic,
                         public IHVComboBox,
                         public IHVTabCtrl,
                         public IHVTabButton,
                         public IHVSlider,
                         public IHVImage,
                         public IHVListView,
                         public IHVEventSource,
                         public IHVMessageSupporter,
                         public IHVFrameMessage,
                         public IHVWindowFace {
public:
    explicit NativeFace(ui::Element* e) : el_(e) {}

    // Goes through the IHVStandardWin base so that the same address comes back each time. Under
    // COM rules two pointers belong to one object when their IUnknown pointers match, so the base
    // chosen here must not vary.
    IHVElement* Primary() { return static_cast<IHVStandardWin*>(this); }
    // Borrowed pointer, null for an element without a custom object. Take a reference before
    // holding on to it.
    IHVElement* custom() const { return custom_; }
    // Makes the face a co-owner of the custom object, or gives that ownership up when passed null.
    // It doesn't touch custom_, which SetCustomObject sets.
    void KeepCustom(zr::ComPtr<IHVElement> c) { ownedCustom_ = std::move(c); }

    // ---- IUnknown ----
    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Find returns a pointer already adjusted to the requested interface, so it must be handed
        // out as it is. The bases lie at different addresses within the object, and converting the
        // void pointer to another interface would call through the wrong table.
        void* p = Find(iid);
        if (!p) return E_NOINTERFACE;
        *out = p;
        // The reference goes to the element, because the face has no count of its own. The caller
        // gives it back through Release on whichever interface it received.
        el_->AddRef();
        return S_OK;
    }
    uint32_t AddRef() override {
        el_->AddRef();
        return static_cast<uint32_t>(el_->RefCount());
    }
    uint32_t Release() override {
        // The result is worked out before the release, because afterwards el_ may point to a
        // deleted element. With a count of 1, left is 0 and the next line ends the object; no
        // member may be touched after that.
        uint32_t left = static_cast<uint32_t>(el_->RefCount() - 1);
        el_->Release();  // may delete the element and this face with it
        return left;
    }

    // ---- IDispatch ----
    HRESULT GetTypeInfoCount(uint32_t* c) override {
        if (!c) return E_POINTER;
        *c = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, uint32_t, void** i) override {
        if (i) *i = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const zr::IID&, const char16_t**, uint32_t, uint32_t, int32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(int32_t, const zr::IID&, uint32_t, uint16_t, void*, void*, void*, uint32_t*) override {
        return E_NOTIMPL;
    }

    // ---- IHVElement ----
    HRESULT InitElement(ui::Data* attrs) override {
        if (!attrs) return E_POINTER;
        // On a host element the virtual ApplyAttributes calls the custom object's InitElement. If
        // that object then calls this method for the default work, the virtual call would go round
        // in circles, so hosts are sent to DefaultApply, which ends in the base class. The cast
        // works sideways, from ui::Element to the unrelated HostBase, and gives null for ordinary
        // elements.
        if (auto* h = dynamic_cast<HostBase*>(el_))
            h->DefaultApply(*attrs);
        else
            el_->ApplyAttributes(*attrs);
        return S_OK;
    }
    HRESULT GetName(CZRStringW* out) override {
        if (!out) return E_POINTER;
        *out = CZRStringW::FromUtf8(el_->name());
        return S_OK;
    }
    HRESULT FindChildByName(const char16_t* name, IHVElement** out) override {
        if (!name || !out) return E_POINTER;
        *out = nullptr;
        // FaceOf returns a counted pointer and Detach passes its reference to the caller, who must
        // release it. The other methods that return elements through an out parameter work the
        // same way.
        ui::Element* c = el_->FindChild(U8(name));
        if (!c) return E_FAIL;
        *out = Util::HV::FaceOf(c).Detach();
        return S_OK;
    }
    HRESULT AddElementDestroyListener(IHVElementDestroyListener* l) override {
        if (!l) return E_POINTER;
        // Adding the same listener twice leaves one registration. S_FALSE is a success code, so a
        // caller testing with SUCCEEDED doesn't see the repeat as an error.
        for (auto& r : destroyRegs_)
            if (r.sink.Get() == l) return S_FALSE;
        zr::ComPtr<IHVElementDestroyListener> keep(l);
        // The toolkit knows just its own listener type, so an adapter translates the call. It
        // captures a counted pointer, which keeps the listener alive as long as the adapter
        // exists, and it looks up the face at call time, so a custom object is passed if one is
        // set by then.
        auto adapter = ui::MakeDestroyListener([keep](ui::Element* e) {
            zr::ComPtr<IHVElement> f = Util::HV::FaceOf(e);
            keep->OnHVElementDestroy(f.Get());
        });
        el_->AddDestroyListener(adapter);
        // The pair is stored because removal is asked for by listener while the element needs the
        // adapter.
        destroyRegs_.push_back({keep, adapter});
        return S_OK;
    }
    HRESULT RemoveElementDestroyListener(IHVElementDestroyListener* l) override {
        for (auto it = destroyRegs_.begin(); it != destroyRegs_.end(); ++it)
            if (it->sink.Get() == l) {
                // The element lets go of the adapter while the record still holds it; erasing
                // first could leave the pointer dangling. Returning straight after the erase also
                // matters, since it has made the iterator invalid. A null or unknown listener
                // matches no record and yields E_FAIL.
                el_->RemoveDestroyListener(it->adapter.get());
                destroyRegs_.erase(it);
                return S_OK;
            }
        return E_FAIL;
    }
    HRESULT SetCustomObject(IHVElement* custom) override {
        // Ordinary elements have no code that forwards messages and attributes to an object, so
        // the link is refused for them.
        if (!dynamic_cast<HostBase*>(el_)) return E_NOTIMPL;
        // Stored without taking a reference. Ownership, where it is wanted, is added separately
        // with KeepCustom, and passing null here drops both the link and that ownership.
        custom_ = custom;
        if (!custom) ownedCustom_.Reset();
        return S_OK;
    }
    // An element without a parent gives a null result and S_FALSE, since FaceOf turns a null
    // element into a null pointer. Callers have to test the pointer, because SUCCEEDED also holds
    // for S_FALSE.
    HRESULT GetParent(IHVElement** out) override {
        if (!out) return E_POINTER;
        *out = Util::HV::FaceOf(el_->parent()).Detach();
        return *out ? S_OK : S_FALSE;
    }
    HRESULT Show(BOOL show) override {
        el_->Show(show != 0);
        return S_OK;
    }
    HRESULT IsVisible(BOOL* out) override {
        if (!out) return E_POINTER;
        *out = el_->visible() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT Enable(BOOL on) override {
        el_->Enable(on != 0);
        return S_OK;
    }
    HRESULT IsEnabled(BOOL* out) override {
        if (!out) return E_POINTER;
        *out = el_->enabled() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT SetText(const char16_t* text) override {
        el_->SetText(U16(text));
        return S_OK;
    }
    HRESULT GetText(CZRStringW* out) override {
        if (!out) return E_POINTER;
        *out = CZRStringW(el_->text());
        return S_OK;
    }
    // EnsureData supplies the data object, and the extra reference belongs to the caller.
    HRESULT GetData(ui::Data** out) override {
        if (!out) return E_POINTER;
        *out = el_->EnsureData();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT SetData(ui::Data* d) override {
        el_->SetData(ui::Ref<ui::Data>(d));
        return S_OK;
    }
    HRESULT GetAttributes(ui::Data** out) override {
        if (!out) return E_POINTER;
        *out = const_cast<ui::Data*>(el_->attributes());
        // Having no attributes is a normal outcome, reported as S_FALSE with a null pointer.
        // Otherwise the caller gets a reference to the element's own object, not a copy, so
        // changes to it are changes to the element's attributes.
        if (!*out) return S_FALSE;
        (*out)->AddRef();
        return S_OK;
    }
    // Destroys the element but doesn't give back the caller's reference; that still needs its own
    // Release.
    HRESULT DestroyElement() override {
        el_->Destroy();
        return S_OK;
    }
    ui::Element* GetUIElement() override { return el_; }

    // ---- IHVFrame ----
    HRESULT AddChild(IHVElement* child, int32_t index) override {
        // The child may be a custom object, so its element is asked for through the interface
        // rather than by casting to NativeFace.
        ui::Element* c = child ? child->GetUIElement() : nullptr;
        if (!c || c == el_) return E_INVALIDARG;
        // Holds the child across the move. The old parent's reference may be the last one, and
        // without this the element could be deleted between RemoveChild and AddChild.
        ui::Ref<ui::Element> keep(c);
        // The child leaves its old parent first, even when that is this same element. The index
        // therefore applies to the list without the child: moving the first of three children,
        // AddChild sees a list of two.
        if (c->parent()) c->parent()->RemoveChild(c);
        el_->AddChild(keep, index);
        return S_OK;
    }
    HRESULT RemoveChild(IHVElement* child) override {
        ui::Element* c = child ? child->GetUIElement() : nullptr;
        return c && el_->RemoveChild(c) ? S_OK : E_FAIL;
    }
    HRESULT GetChildCount(uint32_t* out) override {
        if (!out) return E_POINTER;
        *out = static_cast<uint32_t>(el_->ChildCount());
        return S_OK;
    }
    HRESULT GetChild(uint32_t i, IHVElement** out) override {
        if (!out) return E_POINTER;
        *out = Util::HV::FaceOf(el_->ChildAt(i)).Detach();
        // No element at this position means a bad index, so the answer is E_INVALIDARG and not
        // S_FALSE as in GetParent.
        return *out ? S_OK : E_INVALIDARG;
    }
    HRESULT CreateChild(const char16_t* kind, const char16_t* name, IHVElement** out) override {
        if (!kind) return E_POINTER;
        ui::Element* c = el_->CreateChild(U8(kind), U8(name));
        if (!c) return E_FAIL;
        // The out parameter is optional: the child is created in the tree either way, and a
        // reference is taken just when the caller wants one. A null name becomes an empty one,
        // while a null kind is refused above.
        if (out) *out = Util::HV::FaceOf(c).Detach();
        return S_OK;
    }
    HRESULT SetSize(int32_t w, int32_t h) override {
        el_->SetSize(w, h);
        return S_OK;
    }
    // Either pointer may be null when the caller needs one of the two values.
    HRESULT GetSize(int32_t* w, int32_t* h) override {
        if (w) *w = el_->rect().w();
        if (h) *h = el_->rect().h();
        return S_OK;
    }
    HRESULT SetPos(int32_t x, int32_t y) override {
        el_->SetPos(x, y);
        return S_OK;
    }
    HRESULT GetRect(gfx::Rect* out) override {
        if (!out) return E_POINTER;
        *out = el_->rect();
        return S_OK;
    }
    HRESULT SetBackgroundImage(const char16_t* path) override {
        return el_->SetBackgroundImage(U8(path)) ? S_OK : E_FAIL;
    }
    HRESULT SetImage(const char16_t* path) override { return el_->SetImage(U8(path)) ? S_OK : E_FAIL; }
    HRESULT SetOpacity(int32_t o) override {
        el_->SetOpacity(o);
        return S_OK;
    }
    HRESULT SetZOrder(int32_t z) override {
        el_->SetZOrder(z);
        return S_OK;
    }
    HRESULT Invalidate() override {
        el_->Invalidate();
        return S_OK;
    }

    // ---- IHVControl ----
    HRESULT SetFocus() override {
        el_->SetFocus();
        return S_OK;
    }
    HRESULT HasFocus(BOOL* out) override {
        if (!out) return E_POINTER;
        *out = el_->HasFocus() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT SetCursor(const char16_t* name) override {
        el_->SetCursor(U8(name));
        return S_OK;
    }
    HRESULT SetTextColor(uint32_t argb) override {
        el_->SetTextColor(argb);
        return S_OK;
    }
    HRESULT GetRowCount(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = el_->RowCount();
        return S_OK;
    }

    // ---- IHVWin, IHVPopupWin, IHVStandardWin ----
    HRESULT ShowWindow(int32_t cmd) override {
        // The window methods are reachable on any element through the shared vtable of the
        // IHVElement chain, so the type is checked here even though Find refuses the window
        // interfaces to other elements.
        ui::Window* w = Win();
        if (!w) return E_NOINTERFACE;
        switch (cmd) {
            case SW_HIDE: w->ShowWindow(false); break;
            case SW_MINIMIZE:
            case SW_SHOWMINIMIZED: w->Minimize(); break;
            case SW_RESTORE: w->Restore(); break;
            // Commands without a case of their own simply show the window.
            default: w->ShowWindow(true); break;
        }
        return S_OK;
    }
    HRESULT IsWindowVisible(BOOL* out) override {
        ui::Window* w = Win();
        // One code covers both a missing out pointer and an element that isn't a window. Most
        // getters below do the same, whereas the setters answer E_NOINTERFACE for the wrong kind.
        if (!w || !out) return E_POINTER;
        *out = w->IsWindowShown() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT IsMinimized(BOOL* out) override {
        ui::Window* w = Win();
        if (!w || !out) return E_POINTER;
        *out = w->minimized() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT SetTitle(const char16_t* t) override { return WinDo([&](ui::Window* w) { w->SetTitle(U16(t)); }); }
    HRESULT SetIcon(const char16_t* path, BOOL big) override {
        return WinDo([&](ui::Window* w) { w->SetIcon(U8(path), big != 0); });
    }
    HRESULT MoveWindow(int32_t x, int32_t y) override { return WinDo([&](ui::Window* w) { w->MoveTo(x, y); }); }
    HRESULT GetWindowPos(int32_t* x, int32_t* y) override {
        return WinDo([&](ui::Window* w) {
            if (x) *x = w->screenX();
            if (y) *y = w->screenY();
        });
    }
    HRESULT CenterWindow() override { return WinDo([](ui::Window* w) { w->CenterOnScreen(); }); }
    HRESULT BringToFront() override { return WinDo([](ui::Window* w) { w->BringToFront(); }); }
    HRESULT RequestClose() override { return WinDo([](ui::Window* w) { w->RequestClose(); }); }
    HRESULT CloseWindow() override { return WinDo([](ui::Window* w) { w->Close(); }); }
    HRESULT GetWindowId(uint32_t* out) override {
        ui::Window* w = Win();
        if (!w || !out) return E_POINTER;
        *out = w->id();
        return S_OK;
    }
    HRESULT SetOwner(IHVWin* owner) override {
        return WinDo([&](ui::Window* w) {
            // A null owner, or one whose element isn't a window, clears the current owner.
            w->SetOwner(owner ? dynamic_cast<ui::Window*>(owner->GetUIElement()) : nullptr);
        });
    }
    HRESULT DoModal(IHVWin* owner, int32_t* result) override {
        ui::Window* w = Win();
        if (!w) return E_NOINTERFACE;
        // Messages run while the dialog is open, and a handler may release the last outside
        // reference to it. This reference keeps the element, and with it this face, alive until
        // the result has been written.
        ui::Ref<ui::Element> keep(w);
        int r = w->DoModal(owner ? dynamic_cast<ui::Window*>(owner->GetUIElement()) : nullptr);
        if (result) *result = r;
        return S_OK;
    }
    HRESULT EndModal(int32_t result) override { return WinDo([&](ui::Window* w) { w->EndModal(result); }); }
    HRESULT SetLayered(BOOL on) override { return WinDo([&](ui::Window* w) { w->SetLayered(on != 0); }); }
    HRESULT SetFullScreenFlag(BOOL on) override {
        return WinDo([&](ui::Window* w) { w->SetFullScreenFlag(on != 0); });
    }
    HRESULT SaveScreenshot(const char16_t* path) override {
        ui::Window* w = Win();
        if (!w) return E_NOINTERFACE;
        return w->SaveScreenshot(U8(path)) ? S_OK : E_FAIL;
    }

    // ---- widgets ----
    HRESULT GetPlainText(CZRStringW* out) override {
        // The cast accepts ui::RichText and classes derived from it, the same test that Find
        // applies to IHVRichStatic. The widget methods below follow this pattern with their own
        // types.
        auto* r = dynamic_cast<ui::RichText*>(el_);
        if (!r || !out) return E_POINTER;
        *out = CZRStringW(r->PlainText());
        return S_OK;
    }
    HRESULT SetButtonState(int32_t s) override {
        auto* b = dynamic_cast<ui::Button*>(el_);
        if (!b) return E_NOINTERFACE;
        b->SetState(s);
        return S_OK;
    }
    HRESULT GetButtonState(int32_t* out) override {
        auto* b = dynamic_cast<ui::Button*>(el_);
        if (!b || !out) return E_POINTER;
        *out = b->state();
        return S_OK;
    }
    HRESULT SetCheck(BOOL on) override {
        auto* c = dynamic_cast<ui::CheckButton*>(el_);
        if (!c) return E_NOINTERFACE;
        c->SetChecked(on != 0);
        return S_OK;
    }
    HRESULT GetCheck(BOOL* out) override {
        auto* c = dynamic_cast<ui::CheckButton*>(el_);
        if (!c || !out) return E_POINTER;
        *out = c->checked() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT SetPasswordMode(BOOL on) override { return EditDo([&](ui::Edit* e) { e->SetPasswordMode(on != 0); }); }
    HRESULT SetSel(int32_t s, int32_t e) override { return EditDo([&](ui::Edit* x) { x->SetSelection(s, e); }); }
    HRESULT SetLimitText(int32_t n) override { return EditDo([&](ui::Edit* e) { e->SetLimit(n); }); }
    HRESULT SetReadOnly(BOOL on) override { return EditDo([&](ui::Edit* e) { e->SetReadOnly(on != 0); }); }
    HRESULT SetHint(const char16_t* h) override { return EditDo([&](ui::Edit* e) { e->SetHint(U16(h)); }); }
    HRESULT AddItem(const char16_t* text, ui::Data* data, const char16_t* image, int32_t* index) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        if (!c) return E_NOINTERFACE;
        // Null text or image arrives as an empty string, and data may be null; GetItemData then
        // reports S_FALSE for the item.
        int i = c->AddItem(U16(text), ui::Ref<ui::Data>(data), U8(image));
        if (index) *index = i;
        return S_OK;
    }
    HRESULT DeleteItem(int32_t i) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        // E_FAIL stands for either cause: the element is no combo box, or the combo box refused
        // the index.
        return c && c->DeleteItem(i) ? S_OK : E_FAIL;
    }
    HRESULT ResetContent() override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        if (!c) return E_NOINTERFACE;
        c->ClearItems();
        return S_OK;
    }
    HRESULT GetCount(int32_t* out) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        if (!c || !out) return E_POINTER;
        *out = c->ItemCount();
        return S_OK;
    }
    HRESULT SetCurSel(int32_t i, BOOL notify) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        return c && c->Select(i, notify != 0) ? S_OK : E_FAIL;
    }
    HRESULT GetCurSel(int32_t* out) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        if (!c || !out) return E_POINTER;
        *out = c->selectedIndex();
        return S_OK;
    }
    HRESULT GetItemText(int32_t i, CZRStringW* out) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        // The wrong element kind and an index without an item both end as a null item, so one
        // check below handles them.
        const ui::Combo::Item* it = c ? c->ItemAt(i) : nullptr;
        if (!it || !out) return E_FAIL;
        *out = CZRStringW(it->text);
        return S_OK;
    }
    HRESULT GetItemData(int32_t i, ui::Data** out) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        const ui::Combo::Item* it = c ? c->ItemAt(i) : nullptr;
        if (!it || !out) return E_FAIL;
        *out = it->data.get();
        // The item keeps its own reference, so the caller needs another. An item without data is a
        // success with a null pointer, told apart by S_FALSE.
        if (*out) (*out)->AddRef();
        return *out ? S_OK : S_FALSE;
    }
    HRESULT ShowDropDown(BOOL open) override {
        auto* c = dynamic_cast<ui::Combo*>(el_);
        if (!c) return E_NOINTERFACE;
        c->OpenList(open != 0);
        return S_OK;
    }
    HRESULT SetPageContainer(IHVElement* container) override {
        auto* t = dynamic_cast<ui::TabCtrl*>(el_);
        if (!t) return E_NOINTERFACE;
        // Null takes the container away again.
        t->SetPageContainer(container ? container->GetUIElement() : nullptr);
        return S_OK;
    }
    HRESULT SetPageFactory(IHVTabPageFactory* factory) override {
        auto* t = dynamic_cast<ui::TabCtrl*>(el_);
        if (!t) return E_NOINTERFACE;
        if (!factory) {
            t->SetPageFactory(nullptr);
            return S_OK;
        }
        // The lambda captures this counted pointer, so the factory lives as long as the tab
        // control keeps the function. Setting null or another factory lets it go.
        zr::ComPtr<IHVTabPageFactory> keep(factory);
        t->SetPageFactory([keep](ui::TabCtrl* tc, const std::string& pageName, ui::Element* page) {
            // The tab is looked up as a child whose name equals the page name: for page "general"
            // the factory is handed the child "general" of the tab control. If there is no such
            // child, it gets a null tab.
            zr::ComPtr<IHVElement> tab = Util::HV::FaceOf(tc->FindChild(pageName));
            zr::ComPtr<IHVElement> pg = Util::HV::FaceOf(page);
            // The HRESULT is reduced to a bool for the tab control, so S_FALSE counts as a created
            // page. The faces are released when the lambda returns; a factory that wants to keep
            // one must add its own reference.
            return SUCCEEDED(keep->CreatePage(tab.Get(), page ? page->EnsureData() : nullptr, pg.Get()));
        });
        return S_OK;
    }
    HRESULT SelectTab(const char16_t* name, BOOL notify) override {
        auto* t = dynamic_cast<ui::TabCtrl*>(el_);
        return t && t->SelectTab(U8(name), notify != 0) ? S_OK : E_FAIL;
    }
    HRESULT GetCurrentTab(IHVElement** out) override {
        auto* t = dynamic_cast<ui::TabCtrl*>(el_);
        if (!t || !out) return E_POINTER;
        *out = Util::HV::FaceOf(t->current()).Detach();
        // Having no current tab is not an error: the pointer is null and the code S_FALSE.
        return *out ? S_OK : S_FALSE;
    }
    HRESULT GetPage(const char16_t* name, IHVElement** out) override {
        auto* t = dynamic_cast<ui::TabCtrl*>(el_);
        if (!t || !out) return E_POINTER;
        *out = Util::HV::FaceOf(t->PageOf(U8(name))).Detach();
        return *out ? S_OK : S_FALSE;
    }
    HRESULT SetDotImage(const char16_t* path) override {
        auto* b = dynamic_cast<ui::TabButton*>(el_);
        if (!b) return E_NOINTERFACE;
        b->SetDotImage(U8(path));
        return S_OK;
    }
    HRESULT SetRange(int32_t lo, int32_t hi) override {
        // Also serves IHVSlider, since that interface extends IHVProgress and both end in this one
        // method.
        auto* p = dynamic_cast<ui::ProgressBar*>(el_);
        if (!p) return E_NOINTERFACE;
        p->SetRange(lo, hi);
        return S_OK;
    }
    HRESULT SetPosition(int32_t pos) override {
        auto* p = dynamic_cast<ui::ProgressBar*>(el_);
        if (!p) return E_NOINTERFACE;
        p->SetPos(pos);
        return S_OK;
    }
    HRESULT GetPosition(int32_t* out) override {
        auto* p = dynamic_cast<ui::ProgressBar*>(el_);
        if (!p || !out) return E_POINTER;
        *out = p->pos();
        return S_OK;
    }
    HRESULT GetFrameIndex(int32_t* out) override {
        auto* i = dynamic_cast<ui::ImageView*>(el_);
        if (!i || !out) return E_POINTER;
        *out = i->frame();
        return S_OK;
    }
    HRESULT SetListViewEvent(IHVListViewEvent* sink) override;
    HRESULT SetItemCount(int32_t n) override { return ListDo([&](ui::ListView* l) { l->SetRowCount(n); }); }
    HRESULT GetItemCount(int32_t* out) override {
        return ListDo([&](ui::ListView* l) {
            if (out) *out = l->rowCount();
        });
    }
    HRESULT SetRowHeight(int32_t h) override { return ListDo([&](ui::ListView* l) { l->SetRowHeight(h); }); }
    HRESULT SetRowLayout(const char16_t* ref, int32_t width, const char16_t* name) override {
        return ListDo([&](ui::ListView* l) { l->SetRowLayout(U8(ref), width, U8(name)); });
    }
    HRESULT UpdateRow(int32_t row) override { return ListDo([&](ui::ListView* l) { l->UpdateRow(row); }); }
    HRESULT SetSelected(int32_t row, BOOL on) override {
        return ListDo([&](ui::ListView* l) { l->SetSelected(row, on != 0); });
    }
    HRESULT GetRowFrame(int32_t row, IHVElement** out) override {
        auto* l = dynamic_cast<ui::ListView*>(el_);
        if (!l || !out) return E_POINTER;
        *out = Util::HV::FaceOf(l->RowFrame(row)).Detach();
        // S_FALSE with a null pointer means that the list has no frame for this row at the moment.
        return *out ? S_OK : S_FALSE;
    }
    HRESULT ScrollTo(int32_t offset) override { return ListDo([&](ui::ListView* l) { l->ScrollTo(offset); }); }

    // ---- IHVEventSource ----
    HRESULT Advise(uint32_t eventId, IHVEventListener* l) override {
        if (!l) return E_POINTER;
        // An element that is no longer alive takes no new listeners.
        if (!el_->IsAlive()) return E_FAIL;
        // A repeat is the same listener with the same event. One listener may be advised for
        // several events and then has one record and one adapter for each: events 5 and 7 give two
        // records, and advising 5 again adds nothing.
        for (auto& r : eventRegs_)
            if (r.id == eventId && r.sink.Get() == l) return S_FALSE;
        zr::ComPtr<IHVEventListener> keep(l);
        auto adapter = ui::MakeEventListener([keep](uint32_t id, ui::Element* e, ui::Data* arg) {
            zr::ComPtr<IHVElement> f = Util::HV::FaceOf(e);
            keep->OnHVEvent(id, f.Get(), arg);
        });
        el_->AddEventListener(eventId, adapter);
        eventRegs_.push_back({eventId, keep, adapter});
        return S_OK;
    }
    // Ends all registrations of this listener, whatever their event. The loop therefore runs to
    // the end instead of stopping at the first match, and goes on from the iterator that erase
    // returns. With records for events 5 and 7 both go in a single call; E_FAIL means there were
    // none.
    HRESULT Unadvise(IHVEventListener* l) override {
        bool found = false;
        for (auto it = eventRegs_.begin(); it != eventRegs_.end();) {
            if (it->sink.Get() == l) {
                el_->RemoveEventListener(it->adapter.get(), 0);
                it = eventRegs_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        return found ? S_OK : E_FAIL;
    }
    HRESULT FireEvent(uint32_t eventId, ui::Data* arg) override {
        el_->FireEvent(eventId, arg);
        return S_OK;
    }

    // ---- IHVMessageSupporter ----
    HRESULT AddMessageListener(IHVMessageListener* l) override {
        if (!l) return E_POINTER;
        for (auto& r : msgRegs_)
            if (r.sink.Get() == l) return S_FALSE;
        zr::ComPtr<IHVMessageListener> keep(l);
        auto adapter = ui::MakeMessageListener([keep](ui::Element* e, ui::Message& m) -> intptr_t {
            zr::ComPtr<IHVElement> f = Util::HV::FaceOf(e);
            zr::ComPtr<IHVControl> c = Util::HV::Query<IHVControl>(f.Get());
            // The message fields are passed on separately as well as in the message itself. The
            // listener's result goes back to the element unchanged. The sender is given as
            // IHVControl, which for a custom object is whatever that object answers to the query.
            return keep->OnMessage(c.Get(), &m, m.param, m.left, m.top, m.extra);
        });
        el_->AddMessageListener(adapter);
        msgRegs_.push_back({keep, adapter});
        return S_OK;
    }
    HRESULT RemoveMessageListener(IHVMessageListener* l) override {
        for (auto it = msgRegs_.begin(); it != msgRegs_.end(); ++it)
            if (it->sink.Get() == l) {
                el_->RemoveMessageListener(it->adapter.get());
                msgRegs_.erase(it);
                return S_OK;
            }
        return E_FAIL;
    }

    // ---- IHVFrameMessage ----
    HRESULT HandleMessage(ui::Message* m, intptr_t* handled) override {
        if (!m) return E_POINTER;
        intptr_t r = 0;
        // Gives the default handling. On a host the virtual HandleMessage would call the custom
        // object again, so a custom object passing on a message it doesn't want would recurse
        // without end; DefaultHandle goes straight to the base class.
        if (auto* h = dynamic_cast<HostBase*>(el_))
            r = h->DefaultHandle(*m);
        else
            r = el_->HandleMessage(*m);
        if (handled) *handled = r;
        return S_OK;
    }
    HRESULT SendMessage(ui::Message* m, intptr_t* handled) override {
        if (!m) return E_POINTER;
        // Unlike HandleMessage, this doesn't step around a custom object; the message takes the
        // element's own sending route.
        intptr_t r = el_->SendMessage(*m);
        if (handled) *handled = r;
        return S_OK;
    }

private:
    // Ties the listener a caller knows to the adapter the element knows. Both are counted, so the
    // pointer comparison in Unadvise can't meet a freed listener whose address was used again.
    struct EventReg {
        uint32_t id;
        zr::ComPtr<IHVEventListener> sink;
        ui::Ref<ui::EventListener> adapter;
    };
    struct DestroyReg {
        zr::ComPtr<IHVElementDestroyListener> sink;
        ui::Ref<ui::DestroyListener> adapter;
    };
    struct MsgReg {
        zr::ComPtr<IHVMessageListener> sink;
        ui::Ref<ui::MessageListener> adapter;
    };
    // Lets a list view ask an IHVListViewEvent for its rows. The list is given a plain pointer to
    // it, so lvBridge_ must hold the bridge for as long as it is set as the sink. The answer of
    // the sink is returned as it comes.
    struct ListBridge : ui::ListView::DataSink {
        zr::ComPtr<IHVListViewEvent> sink;
        int UserDataEvent(int kind, int row, int column, ui::Element* frame) override {
            zr::ComPtr<IHVElement> f = Util::HV::FaceOf(frame);
            return sink->UserDataEvent(kind, row, column, f.Get());
        }
    };

    // Returns an uncounted pointer or null; QueryInterface adds the reference. Each result is cast
    // to its interface before it becomes a void pointer, because that cast is what selects the
    // right base address. A new interface needs a line here as well as its methods.
    void* Find(const zr::IID& iid) {
        if (iid == zr::IID_IUnknown || iid == IDispatch::kIID || iid == IHVElement::kIID || iid == IHVFrame::kIID ||
            iid == IHVControl::kIID)
            return Primary();
        // Window interfaces are given to windows alone, though the class implements them for every
        // element. This lets callers use QueryInterface to find out whether an element is a
        // window.
        bool win = Win() != nullptr;
        if (iid == IHVWin::kIID || iid == IHVPopupWin::kIID || iid == IHVStandardWin::kIID)
            return win ? Primary() : nullptr;
        if (iid == IHVEventSource::kIID) return static_cast<IHVEventSource*>(this);
        if (iid == IHVMessageSupporter::kIID) return static_cast<IHVMessageSupporter*>(this);
        if (iid == IHVFrameMessage::kIID) return static_cast<IHVFrameMessage*>(this);
        if (iid == IHVWindowFace::kIID) return win ? static_cast<IHVWindowFace*>(this) : nullptr;
        // Decided by the kind string, not by the C++ type as for the other widgets.
        if (iid == IHVStatic::kIID) return el_->kind() == "text" ? static_cast<IHVStatic*>(this) : nullptr;
        if (iid == IHVRichStatic::kIID) return Is<ui::RichText>() ? static_cast<IHVRichStatic*>(this) : nullptr;
        if (iid == IHVButton::kIID)
            return Is<ui::Button>() ? static_cast<IHVButton*>(static_cast<IHVCheckButton*>(this)) : nullptr;
        if (iid == IHVCheckButton::kIID) return Is<ui::CheckButton>() ? static_cast<IHVCheckButton*>(this) : nullptr;
        if (iid == IHVEdit::kIID)
            return Is<ui::Edit>() ? static_cast<IHVEdit*>(static_cast<IHVComboBox*>(this)) : nullptr;
        if (iid == IHVComboBox::kIID) return Is<ui::Combo>() ? static_cast<IHVComboBox*>(this) : nullptr;
        if (iid == IHVTabCtrl::kIID) return Is<ui::TabCtrl>() ? static_cast<IHVTabCtrl*>(this) : nullptr;
        if (iid == IHVTabButton::kIID) return Is<ui::TabButton>() ? static_cast<IHVTabButton*>(this) : nullptr;
        if (iid == IHVProgress::kIID)
            return Is<ui::ProgressBar>() ? static_cast<IHVProgress*>(static_cast<IHVSlider*>(this)) : nullptr;
        if (iid == IHVSlider::kIID) return Is<ui::Slider>() ? static_cast<IHVSlider*>(this) : nullptr;
        if (iid == IHVImage::kIID) return Is<ui::ImageView>() ? static_cast<IHVImage*>(this) : nullptr;
        if (iid == IHVListView::kIID) return Is<ui::ListView>() ? static_cast<IHVListView*>(this) : nullptr;
        return nullptr;
    }
    template <class U>
    bool Is() const {
        return dynamic_cast<U*>(el_) != nullptr;
    }
    ui::Window* Win() const { return dynamic_cast<ui::Window*>(el_); }
    template <class F>
    HRESULT WinDo(F f) {
        ui::Window* w = Win();
        if (!w) return E_NOINTERFACE;
        f(w);
        return S_OK;
    }
    template <class F>
    HRESULT EditDo(F f) {
        auto* e = dynamic_cast<ui::Edit*>(el_);
        if (!e) return E_NOINTERFACE;
        f(e);
        return S_OK;
    }
    template <class F>
    HRESULT ListDo(F f) {
        auto* l = dynamic_cast<ui::ListView*>(el_);
        if (!l) return E_NOINTERFACE;
        f(l);
        return S_OK;
    }

    // Not counted. The element owns this face as its attachment, so a reference from here would
    // form a cycle and neither would be freed.
    ui::Element* el_;
    // The object that stands in for this face when FaceOf is asked. Not counted.
    IHVElement* custom_ = nullptr;
    // Set for objects made by the class factory, which the tree has to keep alive; released when
    // their element is destroyed.
    zr::ComPtr<IHVElement> ownedCustom_;
    std::vector<EventReg> eventRegs_;
    std::vector<DestroyReg> destroyRegs_;
    std::vector<MsgReg> msgRegs_;
    // Used by the list view through a plain pointer. Clear or replace the sink before freeing the
    // bridge.
    std::unique_ptr<ListBridge> lvBridge_;
    // Kept so that the drawing listener can be taken off when the sink changes.
    ui::Ref<ui::MessageListener> lvDraw_;
};

HRESULT NativeFace::SetListViewEvent(IHVListViewEvent* sink) {
    auto* l = dynamic_cast<ui::ListView*>(el_);
    if (!l) return E_NOINTERFACE;
    // The old drawing listener goes first. Otherwise a replaced sink would go on receiving drawing
    // calls beside the new one, and with a null sink drawing calls would still arrive.
    if (lvDraw_) {
        l->RemoveMessageListener(lvDraw_.get());
        lvDraw_ = nullptr;
    }
    if (!sink) {
        // The list must forget the bridge before it is freed on the next line.
        l->SetSink(nullptr);
        lvBridge_.reset();
        return S_OK;
    }
    auto bridge = std::make_unique<ListBridge>();
    bridge->sink = zr::ComPtr<IHVListViewEvent>(sink);
    // The list is switched to the new bridge before the assignment below destroys the old one, so
    // it has no moment with a pointer to a freed sink.
    l->SetSink(bridge.get());
    lvBridge_ = std::move(bridge);
    zr::ComPtr<IHVListViewEvent> keep(sink);
    // Captured as a plain pointer: the listener hangs on this very element, and a counted
    // reference would keep the element alive through its own listener.
    ui::Element* list = el_;
    lvDraw_ = ui::MakeMessageListener([keep, list](ui::Element* e, ui::Message& m) -> intptr_t {
        // Passes on drawing messages meant for the list itself and ignores those for other
        // elements. The result is 0 in every case, so the sink can draw but can't influence the
        // message through a return value.
        if (m.id != ui::MSG_CUSTOMDRAW || e != list) return 0;
        zr::ComPtr<IHVElement> f = Util::HV::FaceOf(list);
        keep->CustomDrawEvent(f.Get(), &m);
        return 0;
    });
    l->AddMessageListener(lvDraw_);
    return S_OK;
}

// Returns the element's face, creating it on first use, so elements that nobody asks about carry
// none. The result is borrowed and lives as long as the attachment. Repeated calls find the same
// face, which keeps interface pointers and listener records stable.
NativeFace* AttachedFace(ui::Element* e) {
    if (!e) return nullptr;
    if (auto* f = dynamic_cast<NativeFace*>(e->attachment())) return f;
    auto face = std::make_unique<NativeFace>(e);
    // Taken before the move, which leaves face empty.
    NativeFace* raw = face.get();
    e->SetAttachment(std::move(face));
    return raw;
}

// ---- hosts ----

template <class Base>
class Host : public Base, public HostBase {
public:
    using Base::Base;
    // Offers each message to the custom object first. An object that doesn't implement
    // IHVFrameMessage is passed over and the base class handles the message. Once the object is
    // called its answer is final: r starts at 0, so an object that doesn't write a result reports
    // 0, and default handling happens just if the object asks for it.
    intptr_t HandleMessage(ui::Message& m) override {
        if (IHVElement* c = Custom()) {
            zr::ComPtr<IHVFrameMessage> fm = Util::HV::Query<IHVFrameMessage>(c);
            if (fm) {
                intptr_t r = 0;
                fm->HandleMessage(&m, &r);
                return r;
            }
        }
        return Base::HandleMessage(m);
    }
    // The custom object takes over completely here. Unless its InitElement passes the attributes
    // on to the host's face, which ends in DefaultApply, the base class doesn't see them. The cast
    // is needed because InitElement takes a non-const pointer.
    void ApplyAttributes(const ui::Data& a) override {
        if (IHVElement* c = Custom()) {
            c->InitElement(const_cast<ui::Data*>(&a));
            return;
        }
        Base::ApplyAttributes(a);
    }
    // The qualified call skips virtual dispatch, which is what breaks the circle between host and
    // custom object.
    intptr_t DefaultHandle(ui::Message& m) override { return Base::HandleMessage(m); }
    void DefaultApply(const ui::Data& a) override { Base::ApplyAttributes(a); }

private:
    IHVElement* Custom() {
        // Reads the attachment directly instead of calling AttachedFace, so handling a message
        // doesn't create a face. Without a face no custom object can have been set, and null is
        // the right answer.
        auto* f = dynamic_cast<NativeFace*>(this->attachment());
        return f ? f->custom() : nullptr;
    }
};

class HostControl final : public Host<ui::Element> {
public:
    HostControl() : Host<ui::Element>("control") {}
};
class HostWindow final : public Host<ui::Window> {};

// Set up in two independent steps: RegisterCustomClass fills the names and SetCustomObjectFactory
// supplies the creator. Either may come first, since both are read when an element is created.
struct FactoryState {
    Util::HV::CustomObjectCreator creator;
    std::map<std::string, zr::CLSID> classes;
};
std::atomic<bool> g_failHosts{false};

FactoryState& Factory() {
    // Built on first use, so classes can be registered from static initialisers in other source
    // files whatever order those run in.
    static FactoryState s;
    return s;
}

}  // namespace

namespace Util::HV {

// The way from an element to the interface that outside code should see. A custom object takes
// precedence over the built-in face, so callers reach its overrides. Null gives null, which the
// methods above rely on for absent parents, tabs and pages.
zr::ComPtr<IHVElement> FaceOf(ui::Element* e) {
    NativeFace* f = AttachedFace(e);
    if (!f) return nullptr;
    if (IHVElement* c = f->custom()) return zr::ComPtr<IHVElement>(c);
    return zr::ComPtr<IHVElement>(f->Primary());
}

HRESULT CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Holds the new element during the query. On success the reference from QueryInterface keeps
    // it alive after this one goes; if the interface is refused, this was the last reference and
    // the element is freed on return.
    ui::Ref<ui::Element> e;
    if (g_failHosts.load()) return E_FAIL;
    if (clsid == CLSID_HVControlHost)
        e = ui::Ref<ui::Element>(new HostControl());
    else if (clsid == CLSID_HVStandardWinHost)
        e = ui::Ref<ui::Element>(new HostWindow());
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    // Queries the built-in face directly; a host this new has no custom object yet. An object
    // wrapping the host links itself afterwards with SetCustomObject.
    return AttachedFace(e.get())->QueryInterface(iid, out);
}

void SetCustomObjectFactory(CustomObjectCreator creator) {
    Factory().creator = std::move(creator);
    // An empty creator also removes the hook from the toolkit. Registered class names stay, so
    // setting a creator again makes them usable at once.
    if (!Factory().creator) {
        ui::SetCustomObjectFactory(nullptr);
        return;
    }
    // Captures nothing and reads the shared state on each call, so classes registered later are
    // found too. Null is the answer for an unknown name, a failed creation or an object without a
    // proper host.
    ui::SetCustomObjectFactory([](const std::string& className) -> ui::Ref<ui::Element> {
        auto it = Factory().classes.find(className);
        if (it == Factory().classes.end() || !Factory().creator) return nullptr;
        zr::ComPtr<IHVElement> obj;
        if (!Factory().creator(it->second, IHVElement::kIID, reinterpret_cast<void**>(&obj)) || !obj) return nullptr;
        ui::Element* host = obj->GetUIElement();
        NativeFace* f = AttachedFace(host);
        // The object must already have linked itself to its host through SetCustomObject, with
        // this same IHVElement pointer. Without that link messages would go past the object, so it
        // is turned down, and obj releases it on return.
        if (!f || f->custom() != obj.Get()) return nullptr;
        // The tree keeps the object until its element is destroyed.
        f->KeepCustom(obj);
        // Ends the ownership set up above. If the object holds a reference to its host, the two
        // keep each other alive, and this release is what opens the circle. The attachment is read
        // directly so that no new face is made for an element being destroyed.
        host->AddDestroyListener(ui::MakeDestroyListener([](ui::Element* e) {
            if (NativeFace* nf = dynamic_cast<NativeFace*>(e->attachment())) nf->KeepCustom(nullptr);
        }));
        // The local reference to the object ends here, but the face still holds one, so the object
        // survives with its element.
        return ui::Ref<ui::Element>(host);
    });
}

// While set, CreateObject returns E_FAIL for every class, even unknown ones, because the flag is
// tested before the class id. It stays in force until called again with false.
void FailHostCreationForTest(bool fail) { g_failHosts.store(fail); }

// Registering a name again replaces its class id. Elements that already exist are not affected,
// since the table is read at creation.
void RegisterCustomClass(const std::string& className, const zr::CLSID& clsid) {
    Factory().classes[className] = clsid;
}

}  // namespace Util::HV
