#pragma once
// Custom elements that show a contact's head picture: CZRRoundHead (picture
// and mask layers, optional gray look), CZRContactHead (a round head inside a
// normal border and a highlight border) and CZRDFSHeadCtrl (picture, white
// frame and round mask composed off screen). They are COM classes of the
// program over a framework host; layouts name them by class, the program
// makes them with Shell::CreateControl. A picture that cannot be loaded
// shows the default head. Every head is the circle of its rectangle, with an
// anti-aliased edge that touches all four sides.
#include <array>
#include <cstdint>
#include <string>

#include "platform/gfx/handles.h"
#include "platform/gfx/image.h"
#include "shell/bindings/HVCustom.h"

// Events of the heads (data: "left", "right", "top", "bottom").
enum : uint32_t {
    EVT_HEAD_ENTER = 701,
    EVT_HEAD_LEAVE = 702,
    EVT_HEAD_DBLCLICK = 703,
    EVT_CONTACTHEAD_ENTER = 801,
    EVT_CONTACTHEAD_LEAVE = 802,
    EVT_CONTACTHEAD_DBLCLICK = 803,
};

// The picture shown when a head's own picture is missing or broken.
constexpr const char* kDefaultHeadImage = "theme:Head\\1_100.png";

// {6A1E4E20-3C55-4C0B-9F0E-7D2A61C3B101}
struct IZRRoundHead : IHVControl {
    static constexpr zr::IID kIID{0x6A1E4E20, 0x3C55, 0x4C0B, {0x9F, 0x0E, 0x7D, 0x2A, 0x61, 0xC3, 0xB1, 0x01}};
    // Layer one: a picture file (skin path or file path).
    virtual HRESULT SetPictureFile(const char16_t* path) = 0;
    // Layer one from an image already loaded (null is ignored).
    virtual HRESULT SetPicture(const gfx::ImagePtr& image) = 0;
    // Layer two: the mask; its alpha cuts the picture.
    virtual HRESULT SetMaskFile(const char16_t* path) = 0;
    virtual HRESULT SetMask(const gfx::ImagePtr& image) = 0;
    virtual HRESULT SetGray(BOOL gray) = 0;
    virtual HRESULT GetGray(BOOL* out) = 0;
    // The picture file asked for last (empty when none).
    virtual HRESULT GetPictureFile(CZRStringW* out) = 0;
    // True when the picture shown is the default head (the file asked for did not load).
    virtual HRESULT IsDefaultPicture(BOOL* out) = 0;
};
// {6A1E4E20-3C55-4C0B-9F0E-7D2A61C3B102}
inline constexpr zr::CLSID CLSID_ZRRoundHead{0x6A1E4E20, 0x3C55, 0x4C0B, {0x9F, 0x0E, 0x7D, 0x2A, 0x61, 0xC3, 0xB1, 0x02}};

// {6A1E4E20-3C55-4C0B-9F0E-7D2A61C3B103}
struct IZRContactHead : IHVControl {
    static constexpr zr::IID kIID{0x6A1E4E20, 0x3C55, 0x4C0B, {0x9F, 0x0E, 0x7D, 0x2A, 0x61, 0xC3, 0xB1, 0x03}};
    virtual HRESULT SetHeadImageFile(const char16_t* path) = 0;
    virtual HRESULT SetSelected(BOOL on) = 0;
    virtual HRESULT SetHighlighted(BOOL on) = 0;
};
// {6A1E4E20-3C55-4C0B-9F0E-7D2A61C3B104}
inline constexpr zr::CLSID CLSID_ZRContactHead{0x6A1E4E20, 0x3C55, 0x4C0B, {0x9F, 0x0E, 0x7D, 0x2A, 0x61, 0xC3, 0xB1, 0x04}};

// {3B309B90-6F03-41EC-9A22-521A2559CA47}
struct IZRDFSHeadCtrl : IHVControl {
    static constexpr zr::IID kIID{0x3B309B90, 0x6F03, 0x41EC, {0x9A, 0x22, 0x52, 0x1A, 0x25, 0x59, 0xCA, 0x47}};
    virtual HRESULT SetPictureFile(const char16_t* path) = 0;
};
// {0ACD50F5-026B-48BC-AEED-3A4C72C63714}
inline constexpr zr::CLSID CLSID_ZRDFSHeadCtrl{0x0ACD50F5, 0x026B, 0x48BC, {0xAE, 0xED, 0x3A, 0x4C, 0x72, 0xC6, 0x37, 0x14}};

// One image layer of a head: the file asked for and the image shown.
struct HeadLayer {
    std::string file;
    gfx::ImagePtr image;
    bool isDefault = false;
    // Loads the file; with fallback a picture that does not load shows the
    // default head instead. False when nothing could be loaded.
    bool Load(const std::string& path, bool fallback);
};

// A head's picture as composed for its last paint, kept while its size, its
// layers' images and its look stay the same: a repaint (the preview repaints
// the contact panel over the video with every frame) draws it again without
// composing it anew.
struct ComposedHead {
    static constexpr size_t kMaxLayers = 3;
    gfx::TextureHandle texture = 0;
    int w = 0, h = 0;
    float scale = 0;
    bool gray = false;
    std::array<const void*, kMaxLayers> images{};
    ComposedHead() = default;
    ComposedHead(const ComposedHead&) = delete;
    ComposedHead& operator=(const ComposedHead&) = delete;
    ~ComposedHead();
};

class CZRRoundHead : public CHVCustomControl<CZRRoundHead, IZRRoundHead> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRRoundHead Object";
    static constexpr const char* kClassName = "CZRRoundHead";

    HRESULT SetPictureFile(const char16_t* path) override;
    HRESULT SetPicture(const gfx::ImagePtr& image) override;
    HRESULT SetMaskFile(const char16_t* path) override;
    HRESULT SetMask(const gfx::ImagePtr& image) override;
    HRESULT SetGray(BOOL gray) override;
    HRESULT GetGray(BOOL* out) override;
    HRESULT GetPictureFile(CZRStringW* out) override;
    HRESULT IsDefaultPicture(BOOL* out) override;

    HRESULT InitElement(ui::Data* attrs) override;
    HRESULT HandleMessage(ui::Message* msg, intptr_t* handled) override;

    // The picture composed for the last paint (tests).
    gfx::TextureHandle ComposedTexture() const { return m_composed.texture; }

private:
    void Paint(const ui::Message& m);
    HeadLayer m_picture, m_mask;
    bool m_bGray = false;
    ComposedHead m_composed;
};

class CZRContactHead : public CHVCustomControl<CZRContactHead, IZRContactHead> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRContactHead Object";
    static constexpr const char* kClassName = "CZRContactHead";

    CZRContactHead() { EnsureChildren(); }
    HRESULT SetHeadImageFile(const char16_t* path) override;
    HRESULT SetSelected(BOOL) override { return S_OK; }
    HRESULT SetHighlighted(BOOL) override { return S_OK; }
    HRESULT InitElement(ui::Data* attrs) override;

private:
    // Made on the first creation only.
    void EnsureChildren();
    zr::ComPtr<IZRRoundHead> m_pHead;
    ui::Ref<ui::EventListener> m_headEvents;
};

class CZRDFSHeadCtrl : public CHVCustomControl<CZRDFSHeadCtrl, IZRDFSHeadCtrl> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRDFSHeadCtrl Object";
    static constexpr const char* kClassName = "CZRDFSHeadCtrl";
    static constexpr const char* kProgId = "CZRDFSHeadCtrl.CZRDFSHeadCtrl.1";

    CZRDFSHeadCtrl();
    HRESULT SetPictureFile(const char16_t* path) override;
    HRESULT InitElement(ui::Data* attrs) override;
    HRESULT HandleMessage(ui::Message* msg, intptr_t* handled) override;
    bool FramesLoaded() const { return m_frame.image && m_mask.image; }

private:
    HeadLayer m_picture, m_frame, m_mask;
    ComposedHead m_composed;
};

namespace Shell {

// Registers the program's custom controls with the platform core and the
// layouts' class names (once per process).
void RegisterShellControls();
// Creates a registered control by class id (the layouts' and the core's factory).
HRESULT CreateShellControl(const zr::CLSID& clsid, const zr::IID& iid, void** out);

// Makes a control of a registered class as the last child of parent, named
// name; the tree keeps it until the element is destroyed. Null on failure.
template <class I>
zr::ComPtr<I> CreateControl(ui::Element* parent, const char* className, const char* name) {
    if (!parent) return nullptr;
    ui::Element* e = parent->CreateChild(className, name);
    if (!e) return nullptr;
    return Util::HV::Query<I>(Util::HV::FaceOf(e).Get());
}

// The control I attached to an element (its custom object), or null.
template <class I>
zr::ComPtr<I> ControlOf(ui::Element* e) {
    return e ? Util::HV::Query<I>(Util::HV::FaceOf(e).Get()) : nullptr;
}

}  // namespace Shell
