/*
 * Composes head pictures from image layers, keeps the result as a texture, and offers the controls
 * by class id and by layout name. Setters replace a layer's image and call Invalidate; the next
 * MSG_PAINT reaches PaintComposed, which compares the layers with those behind the kept texture
 * and composes again only when something differs. Mouse messages on a round head turn into head
 * events, which the contact head around it passes on under its own ids.
 */
#include "shell/app/HeadCtrls.h"

#include <array>
#include <initializer_list>
#include <map>
#include <mutex>

#include "platform/baselib/core.h"
#include "platform/gfx/handles.h"
#include "shell/app/ContactNodeCtrl.h"
#include "shell/app/ShellUi.h"
#include "shell/bindings/Util.h"

namespace {

// A null path becomes an empty string, which HeadLayer::Load takes as no file: a picture then
// falls back to the default head and a mask is dropped.
std::string U8(const char16_t* s) { return s ? ZRUtf16ToUtf8(s) : std::string(); }

// The element's rectangle as a data object.
ui::Ref<ui::Data> RectData(const ui::Message& m) {
    ui::Ref<ui::Data> d = ui::Data::Create();
    d->SetI32("left", m.left);
    d->SetI32("right", m.right);
    d->SetI32("top", m.top);
    d->SetI32("bottom", m.bottom);
    return d;
}

ui::Ref<ui::Data> RectDataOf(ui::Element* e) {
    ui::Message m;
    if (e) {
        m.left = e->rect().l;
        m.top = e->rect().t;
        m.right = e->rect().r;
        m.bottom = e->rect().b;
    }
    return RectData(m);
}

// 0 means that the message has no head event; HandleMessage tests for it before firing.
uint32_t HeadEventOf(uint32_t msg) {
    switch (msg) {
    case ui::MSG_MOUSEENTER: return EVT_HEAD_ENTER;
    case ui::MSG_MOUSELEAVE: return EVT_HEAD_LEAVE;
    case ui::MSG_DBLCLICK: return EVT_HEAD_DBLCLICK;
    default: return 0;
    }
}

// Draws layers into an off-screen canvas of the element's size, cuts it to
// the circle of the element's rectangle (every head here is round, whatever
// the edge of its picture or mask) and draws that canvas, as a texture, over
// the element; the texture is kept in kept and drawn again as long as the
// size, the look and the layers' images (used) stay the same.
template <class F>
void PaintComposed(const ui::Message& m, ComposedHead& kept, bool gray,
                   std::initializer_list<const HeadLayer*> used, F&& layers) {
    const gfx::Rect r = m.rect();
    gfx::Canvas* target = gfx::GetCanvas(m.canvas);
    if (r.Empty() || !target) return;
    // The images are compared by address and position, and unused slots stay null, so a round head
    // without a mask gives {picture, null, null}. A layer past kMaxLayers would be left out of the
    // comparison, so raise that constant before adding a fourth.
    std::array<const void*, ComposedHead::kMaxLayers> images{};
    size_t n = 0;
    for (const HeadLayer* l : used)
        if (n < images.size()) images[n++] = l->image.get();
    // The canvas scale belongs to the key because a texture composed for the same width and height
    // at another scale does not fit.
    const bool same = kept.texture && kept.w == r.w() && kept.h == r.h() && kept.scale == target->scale() &&
                      kept.gray == gray && kept.images == images;
    if (!same) {
        if (kept.texture) gfx::DeleteTexture(kept.texture);
        // Zeroed before anything can fail: the early return below then leaves no deleted handle
        // behind, and the next paint sees no texture and tries again.
        kept.texture = 0;
        gfx::CanvasHandle tmp = gfx::CreateCanvas(r.w(), r.h(), m.canvas);
        if (!tmp) return;
        gfx::SetCanvasFilter(tmp, 0x01000000);
        if (gfx::Canvas* c = gfx::GetCanvas(tmp)) {
            // Layers draw from the canvas's own origin: a head 40 wide at x 10 is composed from 0
            // to 40 and gets its place only in the final DrawTexture.
            const gfx::Rect all{0, 0, r.w(), r.h()};
            layers(*c, all);
            c->ClipRound(all);
        }
        kept.texture = gfx::CanvasToTexture(tmp);
        gfx::DeleteCanvas(tmp);
        // Graying comes last and works on the finished texture, not on the layers' images. Since
        // gray is part of the key, switching it off composes the head again in colour.
        if (kept.texture && gray) gfx::GrayTexture(kept.texture);
        kept.w = r.w();
        kept.h = r.h();
        kept.scale = target->scale();
        kept.gray = gray;
        kept.images = images;
    }
    if (kept.texture) gfx::DrawTexture(m.canvas, r, kept.texture, 0);
}

void DrawLayer(gfx::Canvas& c, const gfx::Rect& r, const HeadLayer& l) {
    if (l.image && !l.image->empty()) c.DrawBitmap(r, l.image->first(), 255, gfx::DrawMode::Stretch);
}

// Without a mask image the canvas stays as drawn, and only ClipRound shapes the head.
void MaskLayer(gfx::Canvas& c, const gfx::Rect& r, const HeadLayer& l) {
    if (l.image && !l.image->empty()) c.ApplyMask(r, l.image->first());
}

}  // namespace

ComposedHead::~ComposedHead() {
    if (texture) gfx::DeleteTexture(texture);
}

// ---- HeadLayer ----

bool HeadLayer::Load(const std::string& path, bool fallback) {
    file = path;
    // Cleared first, so a failed load never leaves the previous picture showing. The path stays in
    // file even then, and isDefault tells whether the fallback took its place.
    image = nullptr;
    isDefault = false;
    if (!path.empty()) {
        gfx::ImagePtr img = gfx::ImageCache::Get(shellui::ResolveImage(path));
        if (img && !img->empty()) image = img;
    }
    if (!image && fallback) {
        gfx::ImagePtr def = gfx::ImageCache::Get(shellui::ResolveImage(kDefaultHeadImage));
        if (def && !def->empty()) {
            image = def;
            isDefault = true;
        }
    }
    return image != nullptr;
}

// ---- CZRRoundHead ----

HRESULT CZRRoundHead::SetPictureFile(const char16_t* path) {
    m_picture.Load(U8(path), true);
    Invalidate();
    return S_OK;
}

// Leaves m_picture.file alone, so GetPictureFile still answers with the last path asked for and
// not with the source of this image.
HRESULT CZRRoundHead::SetPicture(const gfx::ImagePtr& image) {
    if (!image) return S_FALSE;
    m_picture.image = image;
    m_picture.isDefault = false;
    Invalidate();
    return S_OK;
}

HRESULT CZRRoundHead::SetMaskFile(const char16_t* path) {
    m_mask.Load(U8(path), false);
    Invalidate();
    return S_OK;
}

HRESULT CZRRoundHead::SetMask(const gfx::ImagePtr& image) {
    if (!image) return S_FALSE;
    m_mask.image = image;
    Invalidate();
    return S_OK;
}

HRESULT CZRRoundHead::SetGray(BOOL gray) {
    m_bGray = gray != 0;
    Invalidate();
    return S_OK;
}

HRESULT CZRRoundHead::GetGray(BOOL* out) {
    if (!out) return E_POINTER;
    *out = m_bGray ? TRUE : FALSE;
    return S_OK;
}

HRESULT CZRRoundHead::GetPictureFile(CZRStringW* out) {
    if (!out) return E_POINTER;
    *out = CZRStringW::FromUtf8(m_picture.file);
    return S_OK;
}

HRESULT CZRRoundHead::IsDefaultPicture(BOOL* out) {
    if (!out) return E_POINTER;
    *out = m_picture.isDefault ? TRUE : FALSE;
    return S_OK;
}

HRESULT CZRRoundHead::InitElement(ui::Data* attrs) {
    HRESULT hr = CHVCustomControl::InitElement(attrs);
    std::u16string file;
    // Without a "file" attribute nothing is loaded, not even the default head; the layer stays
    // empty until a setter fills it. A failed load does not change the returned result, which is
    // the base class's.
    if (attrs && attrs->GetText("file", file)) SetPictureFile(file.c_str());
    return hr;
}

void CZRRoundHead::Paint(const ui::Message& m) {
    // The list must name each layer the lambda draws, or a change of that layer's image would go
    // unnoticed and the old texture would be drawn.
    PaintComposed(m, m_composed, m_bGray, {&m_picture, &m_mask}, [this](gfx::Canvas& c, const gfx::Rect& r) {
        DrawLayer(c, r, m_picture);
        MaskLayer(c, r, m_mask);
    });
}

HRESULT CZRRoundHead::HandleMessage(ui::Message* msg, intptr_t* handled) {
    if (!msg) return E_POINTER;
    if (msg->id == ui::MSG_PAINT) {
        Paint(*msg);
        if (handled) *handled = 1;
        return S_OK;
    }
    // Firing does not consume the message; it still goes on to the base class, unlike a paint,
    // which ends above.
    if (uint32_t evt = HeadEventOf(msg->id)) FireEvent(evt, RectDataOf(GetUIElement()).get());
    return CHVCustomControl::HandleMessage(msg, handled);
}

// ---- CZRContactHead ----

void CZRContactHead::EnsureChildren() {
    // Called from the constructor, InitElement and SetHeadImageFile; the first call that finds a
    // host element builds the nested frames and the head, and later ones stop here.
    if (m_pHead) return;
    ui::Element* host = GetUIElement();
    if (!host) return;
    ui::Element* highlight = host->CreateChild("frame", "HeadHighlightBorder");
    ui::Element* normal = highlight ? highlight->CreateChild("frame", "NormalBorder") : nullptr;
    if (!normal) return;
    normal->SetBackgroundImage("theme:MainPanel\\head_bkg_normal.hvt");
    m_pHead = Shell::CreateControl<IZRRoundHead>(normal, CZRRoundHead::kClassName, "HeadImage");
    if (!m_pHead) return;
    normal->SetPadding({4, 4, 4, 4});
    m_headEvents = ui::MakeEventListener([this](uint32_t id, ui::Element*, ui::Data* d) {
        // Shifts the id by 801 - 701 = 100, so 702 becomes 802 and 703 becomes 803. This holds
        // only while both groups of events keep the same order and spacing.
        FireEvent(id + (EVT_CONTACTHEAD_ENTER - EVT_HEAD_ENTER), d);
    });
    ui::Element* head = m_pHead->GetUIElement();
    for (uint32_t id : {EVT_HEAD_ENTER, EVT_HEAD_LEAVE, EVT_HEAD_DBLCLICK}) head->AddEventListener(id, m_headEvents);
}

HRESULT CZRContactHead::SetHeadImageFile(const char16_t* path) {
    EnsureChildren();
    return m_pHead ? m_pHead->SetPictureFile(path) : E_FAIL;
}

HRESULT CZRContactHead::InitElement(ui::Data* attrs) {
    HRESULT hr = CHVCustomControl::InitElement(attrs);
    EnsureChildren();
    if (!attrs) return hr;
    std::u16string file;
    if (attrs->GetText("file", file)) SetHeadImageFile(file.c_str());
    bool b = false;
    if (attrs->GetBool("select", b)) SetSelected(b);
    if (attrs->GetBool("highlight", b)) SetHighlighted(b);
    return hr;
}

// ---- CZRDFSHeadCtrl ----

CZRDFSHeadCtrl::CZRDFSHeadCtrl() {
    // Frame and mask load without the fallback, because a default head used as a frame would be
    // drawn over the picture.
    m_frame.Load("theme:fsv_head_white.hvt", false);
    m_mask.Load("theme:fsv_head_round.png", false);
}

HRESULT CZRDFSHeadCtrl::SetPictureFile(const char16_t* path) {
    m_picture.Load(U8(path), true);
    Invalidate();
    return S_OK;
}

HRESULT CZRDFSHeadCtrl::InitElement(ui::Data* attrs) {
    HRESULT hr = CHVCustomControl::InitElement(attrs);
    std::u16string file;
    if (attrs && attrs->GetText("file", file)) SetPictureFile(file.c_str());
    return hr;
}

HRESULT CZRDFSHeadCtrl::HandleMessage(ui::Message* msg, intptr_t* handled) {
    if (!msg) return E_POINTER;
    if (msg->id == ui::MSG_PAINT) {
        // The order matters: the frame goes over the picture, and the mask comes last so that it
        // cuts both.
        auto layers = [this](gfx::Canvas& c, const gfx::Rect& r) {
            DrawLayer(c, r, m_picture);
            DrawLayer(c, r, m_frame);
            MaskLayer(c, r, m_mask);
        };
        PaintComposed(*msg, m_composed, false, {&m_picture, &m_frame, &m_mask}, layers);
        if (handled) *handled = 1;
        return S_OK;
    }
    return CHVCustomControl::HandleMessage(msg, handled);
}

// ---- registration ----

namespace Shell {

namespace {

// Creation leaves one reference with p and QueryInterface adds the caller's. Releasing p's own
// afterwards leaves the caller as sole owner, or destroys the object when the interface is not
// supported.
template <class T, class I>
HRESULT Make(const zr::IID& iid, void** out) {
    T* p = nullptr;
    if (!Util::CreateInstance(&p) || !p) return E_OUTOFMEMORY;
    HRESULT hr = p->QueryInterface(iid, out);
    p->Release();
    return hr;
}

struct ControlClass {
    const char* name;
    zr::CLSID clsid;
    HRESULT (*make)(const zr::IID&, void**);
};

// Both CreateShellControl and RegisterShellControls walk this table, so a new control needs just a
// row here to be creatable by class id and known to layouts by name.
const ControlClass kClasses[] = {
    {CZRRoundHead::kClassName, CLSID_ZRRoundHead, &Make<CZRRoundHead, IZRRoundHead>},
    {CZRContactHead::kClassName, CLSID_ZRContactHead, &Make<CZRContactHead, IZRContactHead>},
    {CZRDFSHeadCtrl::kClassName, CLSID_ZRDFSHeadCtrl, &Make<CZRDFSHeadCtrl, IZRDFSHeadCtrl>},
    {CZRContactNodeCtrl::kClassName, CLSID_ZRContactNodeCtrl, &Make<CZRContactNodeCtrl, IZRContactNodeCtrl>},
};

}  // namespace

HRESULT CreateShellControl(const zr::CLSID& clsid, const zr::IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An unknown class id falls through with the out pointer already null.
    for (const ControlClass& c : kClasses)
        if (c.clsid == clsid) return c.make(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

void RegisterShellControls() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const ControlClass& c : kClasses) {
            const zr::CLSID clsid = c.clsid;
            // Each factory captures its own class id by value and goes through CreateShellControl.
            // Aggregation is refused because the controls are made without an outer object.
            Util::Com::RegisterClass(clsid, [clsid](zr::IUnknown* outer, const zr::IID& iid, void** out) -> HRESULT {
                if (outer) return CLASS_E_NOAGGREGATION;
                return CreateShellControl(clsid, iid, out);
            });
            Util::HV::RegisterCustomClass(c.name, clsid);
        }
    });
}

}  // namespace Shell
