#pragma once
// The framework interfaces the shell talks to. Every element of the toolkit
// (platform/ui) is reached through one face object that implements the whole
// chain IHVElement -> IHVFrame -> IHVControl -> IHVWin -> IHVPopupWin ->
// IHVStandardWin (window levels only for windows) with one pointer, plus the
// faces IHVEventSource, IHVMessageSupporter and IHVFrameMessage and the
// widget interface of its kind. Get a face with Util::HV::FaceOf (UtilHV.h).
//
// Each interface carries its id as `kIID`; Util::HV::Query<I> uses it.
// Results are HRESULTs; out pointers receive one reference.
#include <cstdint>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"
#include "platform/gfx/canvas.h"
#include "platform/ui/data.h"
#include "platform/ui/element.h"

#ifndef BOOL_DEFINED
#define BOOL_DEFINED
using BOOL = int32_t;
#endif
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The automation base of the dispatch-based interfaces (no automation here:
// one type-information block is reported, the rest answers E_NOTIMPL).
struct IDispatch : zr::IUnknown {
    static constexpr zr::IID kIID{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, void** info) = 0;
    virtual HRESULT GetIDsOfNames(const zr::IID& iid, const char16_t** names, uint32_t count, uint32_t lcid,
                                  int32_t* ids) = 0;
    virtual HRESULT Invoke(int32_t id, const zr::IID& iid, uint32_t lcid, uint16_t flags, void* params, void* result,
                           void* excepInfo, uint32_t* argErr) = 0;

protected:
    ~IDispatch() = default;
};

struct IProvideClassInfo : zr::IUnknown {
    static constexpr zr::IID kIID{0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    virtual HRESULT GetClassInfo(void** info) = 0;

protected:
    ~IProvideClassInfo() = default;
};

struct IHVElement;
struct IHVControl;
struct IHVWin;

// ---- listeners (the sinks of ComSinkPtr.h implement them) ----

struct IHVEventListener : IDispatch {
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x01}};
    // element: the element that raised the event; arg: its data object (may be null).
    virtual HRESULT OnHVEvent(uint32_t eventId, IHVElement* element, ui::Data* arg) = 0;

protected:
    ~IHVEventListener() = default;
};

struct IHVElementDestroyListener : IDispatch {
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x02}};
    virtual HRESULT OnHVElementDestroy(IHVElement* element) = 0;

protected:
    ~IHVElementDestroyListener() = default;
};

// Messages of a frame and its descendants. element: the control the message
// is for; the four values: message param, x, y, extra. Non-zero: handled.
struct IHVMessageListener : IDispatch {
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x03}};
    virtual intptr_t OnMessage(IHVControl* element, ui::Message* msg, intptr_t a, intptr_t b, intptr_t c,
                               intptr_t d) = 0;
    virtual intptr_t PreMessage(IHVControl* element, ui::Message* msg, intptr_t a, intptr_t b, intptr_t c,
                                intptr_t d) = 0;

protected:
    ~IHVMessageListener() = default;
};

// Makes a tab control's page on its first selection: the tab button, the
// page's data object, the page frame to fill. 0 on success.
struct IHVTabPageFactory : IDispatch {
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x04}};
    virtual HRESULT CreatePage(IHVElement* tabButton, ui::Data* pageData, IHVElement* page) = 0;

protected:
    ~IHVTabPageFactory() = default;
};

// A list view's rows: kind 16 makes, kind 8 fills a row frame (0 on success);
// custom draw gets message 1401 (stage in extra, row in param).
struct IHVListViewEvent : IDispatch {
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x05}};
    virtual HRESULT UserDataEvent(int32_t kind, int32_t row, int32_t column, IHVElement* rowFrame) = 0;
    virtual HRESULT CustomDrawEvent(IHVElement* list, ui::Message* msg) = 0;

protected:
    ~IHVListViewEvent() = default;
};

// ---- the element chain ----

struct IHVElement : IDispatch {
    static constexpr zr::IID kIID{0xA1767715, 0xE4D9, 0x464D, {0xB6, 0x2A, 0x57, 0x14, 0x2C, 0x58, 0xB9, 0xEE}};
    // Applies layout attributes (custom objects read theirs after the host).
    virtual HRESULT InitElement(ui::Data* attrs) = 0;
    virtual HRESULT GetName(CZRStringW* out) = 0;
    // A descendant by name (depth first).
    virtual HRESULT FindChildByName(const char16_t* name, IHVElement** out) = 0;
    virtual HRESULT AddElementDestroyListener(IHVElementDestroyListener* l) = 0;
    virtual HRESULT RemoveElementDestroyListener(IHVElementDestroyListener* l) = 0;
    // The host's operation that takes its custom object (null detaches).
    virtual HRESULT SetCustomObject(IHVElement* custom) = 0;
    virtual HRESULT GetParent(IHVElement** out) = 0;
    virtual HRESULT Show(BOOL show) = 0;
    virtual HRESULT IsVisible(BOOL* out) = 0;
    virtual HRESULT Enable(BOOL enable) = 0;
    virtual HRESULT IsEnabled(BOOL* out) = 0;
    virtual HRESULT SetText(const char16_t* text) = 0;
    virtual HRESULT GetText(CZRStringW* out) = 0;
    // The element's data object (created when missing).
    virtual HRESULT GetData(ui::Data** out) = 0;
    virtual HRESULT SetData(ui::Data* data) = 0;
    // The layout attributes applied so far (S_FALSE and null when none).
    virtual HRESULT GetAttributes(ui::Data** out) = 0;
    // Removes the element from its tree (destroy listeners are told).
    virtual HRESULT DestroyElement() = 0;
    // The toolkit element behind the face (no reference added); null when none.
    virtual ui::Element* GetUIElement() = 0;

protected:
    ~IHVElement() = default;
};

struct IHVFrame : IHVElement {
    static constexpr zr::IID kIID{0xA5DFF81A, 0xB003, 0x4967, {0xA2, 0x86, 0x87, 0xEB, 0x38, 0x04, 0x1C, 0x7C}};
    // index -1: last.
    virtual HRESULT AddChild(IHVElement* child, int32_t index) = 0;
    virtual HRESULT RemoveChild(IHVElement* child) = 0;
    virtual HRESULT GetChildCount(uint32_t* out) = 0;
    virtual HRESULT GetChild(uint32_t index, IHVElement** out) = 0;
    // Makes a child of a kind ("frame", "text", ... or a custom class) by name.
    virtual HRESULT CreateChild(const char16_t* kind, const char16_t* name, IHVElement** out) = 0;
    virtual HRESULT SetSize(int32_t w, int32_t h) = 0;
    virtual HRESULT GetSize(int32_t* w, int32_t* h) = 0;
    virtual HRESULT SetPos(int32_t x, int32_t y) = 0;
    // Rectangle in window coordinates after layout.
    virtual HRESULT GetRect(gfx::Rect* out) = 0;
    virtual HRESULT SetBackgroundImage(const char16_t* path) = 0;
    virtual HRESULT SetImage(const char16_t* path) = 0;
    virtual HRESULT SetOpacity(int32_t opacity) = 0;
    virtual HRESULT SetZOrder(int32_t z) = 0;
    virtual HRESULT Invalidate() = 0;

protected:
    ~IHVFrame() = default;
};

struct IHVControl : IHVFrame {
    static constexpr zr::IID kIID{0x0BFBD0C8, 0x507B, 0x46DC, {0xBC, 0x8C, 0xD6, 0x8A, 0xF3, 0xBA, 0xF2, 0x98}};
    virtual HRESULT SetFocus() = 0;
    virtual HRESULT HasFocus(BOOL* out) = 0;
    virtual HRESULT SetCursor(const char16_t* name) = 0;
    virtual HRESULT SetTextColor(uint32_t argb) = 0;
    // Text rows at the current width.
    virtual HRESULT GetRowCount(int32_t* out) = 0;

protected:
    ~IHVControl() = default;
};

// ShowWindow commands.
enum : int32_t { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOW = 5, SW_MINIMIZE = 6, SW_RESTORE = 9 };

struct IHVWin : IHVControl {
    static constexpr zr::IID kIID{0x070D8469, 0xC7A1, 0x489A, {0xAD, 0xCD, 0xB2, 0x34, 0xCE, 0x52, 0x87, 0x31}};
    virtual HRESULT ShowWindow(int32_t cmd) = 0;
    virtual HRESULT IsWindowVisible(BOOL* out) = 0;
    virtual HRESULT IsMinimized(BOOL* out) = 0;
    virtual HRESULT SetTitle(const char16_t* title) = 0;
    virtual HRESULT SetIcon(const char16_t* path, BOOL big) = 0;
    virtual HRESULT MoveWindow(int32_t x, int32_t y) = 0;
    virtual HRESULT GetWindowPos(int32_t* x, int32_t* y) = 0;
    virtual HRESULT CenterWindow() = 0;
    virtual HRESULT BringToFront() = 0;
    // Offers the close (event 256) and closes unless a listener keeps it.
    virtual HRESULT RequestClose() = 0;
    // Closes without asking.
    virtual HRESULT CloseWindow() = 0;
    virtual HRESULT GetWindowId(uint32_t* out) = 0;

protected:
    ~IHVWin() = default;
};

struct IHVPopupWin : IHVWin {
    static constexpr zr::IID kIID{0x4FF1A1C0, 0xC91E, 0x4322, {0xA0, 0x68, 0x77, 0xDA, 0x38, 0xB1, 0xC3, 0xD4}};
    virtual HRESULT SetOwner(IHVWin* owner) = 0;
    // Runs until EndModal; result: the value EndModal was given.
    virtual HRESULT DoModal(IHVWin* owner, int32_t* result) = 0;
    virtual HRESULT EndModal(int32_t result) = 0;
    virtual HRESULT SetLayered(BOOL on) = 0;

protected:
    ~IHVPopupWin() = default;
};

struct IHVStandardWin : IHVPopupWin {
    static constexpr zr::IID kIID{0x5EF9D731, 0x6286, 0x480C, {0x90, 0x84, 0x7E, 0xED, 0x19, 0x37, 0x1A, 0x70}};
    virtual HRESULT SetFullScreenFlag(BOOL on) = 0;
    // Paints now and writes the window as PNG (tests and diagnostics).
    virtual HRESULT SaveScreenshot(const char16_t* path) = 0;

protected:
    ~IHVStandardWin() = default;
};

// ---- faces ----

struct IHVEventSource : zr::IUnknown {
    static constexpr zr::IID kIID{0x6CCBBC7B, 0x5C0A, 0x49AA, {0xB1, 0x99, 0x67, 0x33, 0xFD, 0xCD, 0x7D, 0xD4}};
    // Negative: failure.
    virtual HRESULT Advise(uint32_t eventId, IHVEventListener* l) = 0;
    // Every event of the listener; E_FAIL when it was not advised.
    virtual HRESULT Unadvise(IHVEventListener* l) = 0;
    virtual HRESULT FireEvent(uint32_t eventId, ui::Data* arg) = 0;

protected:
    ~IHVEventSource() = default;
};

struct IHVMessageSupporter : zr::IUnknown {
    static constexpr zr::IID kIID{0x85675A56, 0xF6F5, 0x4D26, {0x83, 0x34, 0x88, 0x8F, 0xF3, 0x1D, 0xDE, 0x43}};
    virtual HRESULT AddMessageListener(IHVMessageListener* l) = 0;
    virtual HRESULT RemoveMessageListener(IHVMessageListener* l) = 0;

protected:
    ~IHVMessageSupporter() = default;
};

struct IHVFrameMessage : zr::IUnknown {
    static constexpr zr::IID kIID{0x24A92AD1, 0xD975, 0x4DA9, {0x91, 0xB8, 0x9E, 0x9D, 0xA9, 0xEA, 0x9C, 0x3B}};
    // The element's default handling of a message; *handled non-zero when taken.
    virtual HRESULT HandleMessage(ui::Message* msg, intptr_t* handled) = 0;
    // Sends a message through the listeners and then the handling.
    virtual HRESULT SendMessage(ui::Message* msg, intptr_t* handled) = 0;

protected:
    ~IHVFrameMessage() = default;
};

struct IHVWindowFace : zr::IUnknown {
    static constexpr zr::IID kIID{0xA0628F96, 0xC08C, 0x476B, {0xBE, 0xCF, 0x9C, 0xF3, 0x12, 0xCA, 0xA0, 0x6C}};
    virtual HRESULT GetWindowId(uint32_t* out) = 0;

protected:
    ~IHVWindowFace() = default;
};

// ---- widgets (answered by elements of the matching kind) ----

struct IHVStatic : IHVControl {  // "text"
    static constexpr zr::IID kIID{0xCEE5ADED, 0xCDE8, 0x4977, {0xAB, 0x89, 0xF8, 0x3D, 0xD9, 0x88, 0xF4, 0xB2}};

protected:
    ~IHVStatic() = default;
};

struct IHVRichStatic : IHVControl {  // "richtext"
    static constexpr zr::IID kIID{0x84C8769A, 0xEEBB, 0x4304, {0xBC, 0x37, 0x14, 0x20, 0xE5, 0x76, 0x6A, 0xE9}};
    // Text without markup.
    virtual HRESULT GetPlainText(CZRStringW* out) = 0;

protected:
    ~IHVRichStatic() = default;
};

struct IHVButton : IHVControl {  // "button", "link" and the button kinds
    static constexpr zr::IID kIID{0x70551436, 0x19C4, 0x4F25, {0xBF, 0xC8, 0x32, 0x2D, 0x86, 0xAE, 0x1A, 0x9C}};
    // 0 normal, 3 selected.
    virtual HRESULT SetButtonState(int32_t state) = 0;
    virtual HRESULT GetButtonState(int32_t* out) = 0;

protected:
    ~IHVButton() = default;
};

struct IHVCheckButton : IHVButton {  // "check", "radio"
    static constexpr zr::IID kIID{0xA51E769A, 0xA00A, 0x4164, {0x93, 0xC4, 0xE4, 0x04, 0x2A, 0x97, 0xB3, 0xED}};
    virtual HRESULT SetCheck(BOOL checked) = 0;
    virtual HRESULT GetCheck(BOOL* out) = 0;

protected:
    ~IHVCheckButton() = default;
};

struct IHVEdit : IHVControl {  // "edit", "combo"
    static constexpr zr::IID kIID{0x8C396638, 0x81AF, 0x42CF, {0xAC, 0x98, 0x93, 0xE0, 0x04, 0x57, 0xD2, 0x56}};
    virtual HRESULT SetPasswordMode(BOOL on) = 0;
    // end -1: to the end.
    virtual HRESULT SetSel(int32_t start, int32_t end) = 0;
    virtual HRESULT SetLimitText(int32_t count) = 0;
    virtual HRESULT SetReadOnly(BOOL on) = 0;
    virtual HRESULT SetHint(const char16_t* hint) = 0;

protected:
    ~IHVEdit() = default;
};

struct IHVComboBox : IHVEdit {  // "combo"
    static constexpr zr::IID kIID{0x8F4FD874, 0xC21D, 0x4CB4, {0x8F, 0x58, 0x15, 0x51, 0xB0, 0x05, 0xC8, 0xFE}};
    virtual HRESULT AddItem(const char16_t* text, ui::Data* data, const char16_t* image, int32_t* index) = 0;
    virtual HRESULT DeleteItem(int32_t index) = 0;
    virtual HRESULT ResetContent() = 0;
    virtual HRESULT GetCount(int32_t* out) = 0;
    virtual HRESULT SetCurSel(int32_t index, BOOL notify) = 0;
    virtual HRESULT GetCurSel(int32_t* out) = 0;
    virtual HRESULT GetItemText(int32_t index, CZRStringW* out) = 0;
    virtual HRESULT GetItemData(int32_t index, ui::Data** out) = 0;
    virtual HRESULT ShowDropDown(BOOL open) = 0;

protected:
    ~IHVComboBox() = default;
};

struct IHVTabCtrl : IHVControl {  // "tabctrl"
    static constexpr zr::IID kIID{0x7E004DA4, 0x85E2, 0x4E73, {0xA5, 0x02, 0x8C, 0x6B, 0x1C, 0x1F, 0xEC, 0x83}};
    virtual HRESULT SetPageContainer(IHVElement* container) = 0;
    // Null unregisters.
    virtual HRESULT SetPageFactory(IHVTabPageFactory* factory) = 0;
    virtual HRESULT SelectTab(const char16_t* name, BOOL notify) = 0;
    virtual HRESULT GetCurrentTab(IHVElement** out) = 0;
    virtual HRESULT GetPage(const char16_t* name, IHVElement** out) = 0;

protected:
    ~IHVTabCtrl() = default;
};

struct IHVTabButton : IHVButton {  // "tabbutton"
    static constexpr zr::IID kIID{0x6D8A7D0F, 0xDB2D, 0x431E, {0xB4, 0x39, 0x08, 0x02, 0xEC, 0xF1, 0xAA, 0xBC}};
    virtual HRESULT SetDotImage(const char16_t* path) = 0;

protected:
    ~IHVTabButton() = default;
};

struct IHVProgress : IHVControl {  // "progress", "slider"
    static constexpr zr::IID kIID{0x14953172, 0xB8FB, 0x4751, {0xBF, 0x4B, 0x85, 0xD8, 0xC6, 0xCA, 0x91, 0x5D}};
    virtual HRESULT SetRange(int32_t lo, int32_t hi) = 0;
    virtual HRESULT SetPosition(int32_t pos) = 0;
    virtual HRESULT GetPosition(int32_t* out) = 0;

protected:
    ~IHVProgress() = default;
};

struct IHVSlider : IHVProgress {  // "slider"
    static constexpr zr::IID kIID{0x99C51143, 0xF3BB, 0x47EC, {0x8D, 0x7D, 0x61, 0x56, 0xFF, 0x1C, 0x4B, 0x6F}};

protected:
    ~IHVSlider() = default;
};

struct IHVImage : IHVControl {  // "image"
    static constexpr zr::IID kIID{0xA280366E, 0xB916, 0x4930, {0x90, 0x27, 0x24, 0xD7, 0xF6, 0x01, 0x34, 0xF3}};
    // The animation frame shown.
    virtual HRESULT GetFrameIndex(int32_t* out) = 0;

protected:
    ~IHVImage() = default;
};

struct IHVListView : IHVControl {  // "listview"
    static constexpr zr::IID kIID{0x3C1E6F52, 0x8A41, 0x4D0B, {0x9E, 0x1F, 0x52, 0x6B, 0x0A, 0x77, 0x31, 0x10}};
    // Null unregisters.
    virtual HRESULT SetListViewEvent(IHVListViewEvent* sink) = 0;
    virtual HRESULT SetItemCount(int32_t rows) = 0;
    virtual HRESULT GetItemCount(int32_t* out) = 0;
    virtual HRESULT SetRowHeight(int32_t h) = 0;
    // Row frames from a layout reference.
    virtual HRESULT SetRowLayout(const char16_t* ref, int32_t width, const char16_t* name) = 0;
    virtual HRESULT UpdateRow(int32_t row) = 0;
    virtual HRESULT SetSelected(int32_t row, BOOL on) = 0;
    virtual HRESULT GetRowFrame(int32_t row, IHVElement** out) = 0;
    virtual HRESULT ScrollTo(int32_t offset) = 0;

protected:
    ~IHVListView() = default;
};
