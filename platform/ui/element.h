#pragma once
// The element tree. Every element is reference-counted, named, laid out in
// logical pixels (window coordinates), painted by messages, and reports what
// happens to it as events with data objects.
//
// Messages: a 40-byte record. An element's messages go first to the message
// listeners of the element and of each ancestor (innermost first); the first
// non-zero answer handles it; otherwise the element's HandleMessage runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"
#include "platform/gfx/image.h"
#include "platform/gfx/text.h"
#include "platform/ui/data.h"

namespace ui {

// ---- message ids ----
enum : uint32_t {
    MSG_MOUSEENTER = 102,
    MSG_MOUSELEAVE = 103,
    MSG_MOUSEMOVE = 104,
    MSG_LBUTTONDOWN = 105,
    MSG_LBUTTONUP = 106,
    MSG_RBUTTONDOWN = 107,
    MSG_RBUTTONUP = 108,
    MSG_CLICK = 109,
    MSG_RCLICK = 110,
    MSG_MBUTTONDOWN = 111,
    MSG_WHEEL = 112,
    MSG_DBLCLICK = 113,
    MSG_KEYDOWN = 203,
    MSG_KEYUP = 204,
    MSG_CHAR = 205,
    MSG_CAPTION_DBLCLICK = 806,
    MSG_PAINT = 901,
    MSG_PREPAINT = 922,
    MSG_SHOW = 929,
    MSG_SYSCOMMAND = 930,
    MSG_POSTPAINT = 936,
    MSG_CUSTOMDRAW = 1401,
};

// ---- event ids ----
enum : uint32_t {
    EVT_LINK = 101,
    EVT_LINKEX = 102,
    EVT_CLOSE = 256,
    EVT_CHECKFACE = 290,
    EVT_CHECK = 352,
    EVT_COMBO_SELECT = 384,
    EVT_COMBO_SELCHANGE = 416,
    EVT_COMBO_TEXTCHANGE = 417,
    EVT_COMBO_KEY = 418,
    EVT_COMBO_DELETEITEM = 419,
    EVT_COMBO_LISTSEL = 420,
    EVT_COMBO_CLOSEUP = 421,
    EVT_COMBO_ITEMIMAGE = 423,
    EVT_EDIT_CHANGE = 448,
    EVT_EDIT_KEY = 454,
    EVT_RICHLINK = 704,
    EVT_TAB_CHANGED = 865,
    EVT_TAB_CHANGING = 866,
    EVT_SLIDER_CHANGE = 1056,
    EVT_LIST_ITEMDOWN = 1153,
    EVT_LIST_SELECT = 1155,
    EVT_LIST_ITEMRDOWN = 1156,
    EVT_LIST_HOVER = 1160,
    EVT_DESTROYED = 4098,
    EVT_CLICK = 4099,
};

enum : uint32_t { KEYMOD_SHIFT = 1, KEYMOD_CTRL = 2, KEYMOD_ALT = 4 };
enum : uint32_t { SC_MINIMIZE = 0xF020, SC_RESTORE = 0xF120, SC_CLOSE = 0xF060 };
// Key codes: ASCII for printable keys and these.
enum : uint32_t {
    KEY_BACK = 8, KEY_TAB = 9, KEY_RETURN = 13, KEY_ESCAPE = 27, KEY_SPACE = 32,
    KEY_PRIOR = 33, KEY_NEXT = 34, KEY_END = 35, KEY_HOME = 36,
    KEY_LEFT = 37, KEY_UP = 38, KEY_RIGHT = 39, KEY_DOWN = 40, KEY_DELETE = 46, KEY_F11 = 122,
};

struct Message {
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t size = 40;
    uint32_t param = 0;   // key code, mouse buttons, row, shown flag, command
    uint32_t canvas = 0;  // paint: canvas handle
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // paint: rectangle; mouse: x, y
    uint32_t extra = 0;   // key modifiers, custom-draw stage, wheel delta
    gfx::Rect rect() const { return {left, top, right, bottom}; }
    int x() const { return left; }
    int y() const { return top; }
};
static_assert(sizeof(Message) == 40, "message record is 40 bytes");

class Element;
class Window;

class EventListener : public RefCounted {
public:
    virtual void OnEvent(uint32_t eventId, Element* element, Data* arg) = 0;
};
class MessageListener : public RefCounted {
public:
    // Non-zero: handled.
    virtual intptr_t OnMessage(Element* element, Message& msg) = 0;
};
class DestroyListener : public RefCounted {
public:
    virtual void OnElementDestroy(Element* element) = 0;
};

Ref<EventListener> MakeEventListener(std::function<void(uint32_t, Element*, Data*)> f);
Ref<MessageListener> MakeMessageListener(std::function<intptr_t(Element*, Message&)> f);
Ref<DestroyListener> MakeDestroyListener(std::function<void(Element*)> f);

enum class Align : uint8_t { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };
enum class Flow : uint8_t { Overlap, Vertical, Horizontal };

constexpr int kFill = -1;  // width/height: fill the parent
constexpr int kAuto = -2;  // width/height: the content's size

struct Margins {
    int l = 0, t = 0, r = 0, b = 0;
};

class Element : public RefCounted {
public:
    explicit Element(std::string kind = "frame");

    // ---- identity and tree ----
    const std::string& kind() const { return kind_; }
    const std::string& name() const { return name_; }
    void SetName(std::string n) { name_ = std::move(n); }
    Element* parent() const { return parent_; }
    size_t ChildCount() const { return children_.size(); }
    Element* ChildAt(size_t i) const { return i < children_.size() ? children_[i].get() : nullptr; }
    int IndexInParent() const;
    // Depth-first search of the descendants by name.
    Element* FindChild(const std::string& name) const;
    void AddChild(Ref<Element> child, int index = -1);
    bool RemoveChild(Element* child);
    // Makes an element of a kind (a built-in widget, else the custom-object
    // factory), names and styles it, and adds it as the last child.
    Element* CreateChild(const std::string& kind, const std::string& name, const std::string& style = "");
    Window* HostWindow() const;
    Element* Root();
    // Windows are painted and hit-tested as windows of their own.
    virtual bool IsWindowed() const { return false; }
    // Removes the element from the tree, telling its destroy listeners and
    // event 4098 listeners (children first). Safe to call twice.
    void Destroy();
    bool IsAlive() const { return alive_; }

    // ---- geometry ----
    void SetSize(int w, int h);
    int width() const { return w_; }
    int height() const { return h_; }
    void SetPos(int x, int y);  // relative to the parent; drops alignment
    void SetMargins(Margins m);
    Margins margins() const { return margin_; }
    void SetPadding(Margins p);
    void SetAlign(Align a);
    void SetAlign(const std::string& name);
    Align align() const { return align_; }
    void SetFlow(Flow f);
    // Rectangle in window coordinates (logical), after layout.
    const gfx::Rect& rect() const { return rect_; }
    gfx::Rect ClientRect() const { return rect_.Inset(pad_.l, pad_.t, pad_.r, pad_.b); }
    void Layout(const gfx::Rect& area);
    // Places the element at a window rectangle now, without a new layout pass.
    void Place(const gfx::Rect& windowRect);
    virtual gfx::Size ContentSize();

    // ---- state ----
    void Show(bool on = true);
    void Hide() { Show(false); }
    bool visible() const { return visible_; }
    // Visible itself and every ancestor.
    bool IsShown() const;
    void Enable(bool on = true);
    bool enabled() const { return enabled_; }
    bool IsEnabledInTree() const;
    void SetOpacity(int o);
    int opacity() const { return opacity_; }
    void SetZOrder(int z);
    int zorder() const { return z_; }
    // An overlay is laid over a picture that changes on its own (a video): its
    // subtree is composed on a layer of its own, kept while its window does not
    // change, and the layer laid over what is beneath.
    void SetOverlay(bool on) { overlay_ = on; }
    bool overlay() const { return overlay_; }
    struct OverlayLayer {
        std::unique_ptr<gfx::Canvas> canvas;
        uint64_t stamp = 0;  // the window's change count it was made at
        gfx::Rect rect;
        float scale = 0;
        int opacity = -1;  // the opacity it was painted with
        gfx::RowSpans spans;  // of the canvas as painted
    };
    OverlayLayer& overlayLayer() { return layer_; }
    // Keeps a canvas of its own that its subtree paints into.
    void SetOwnCanvas(bool on, bool clear = true);
    bool hasOwnCanvas() const { return ownCanvas_; }
    bool clearsOwnCanvas() const { return clearOwn_; }
    gfx::Canvas* OwnCanvas();
    void SetFocusable(bool on) { focusable_ = on; }
    virtual bool focusable() const { return focusable_; }
    void SetTabIndex(int i) { tabIndex_ = i; }
    int tabIndex() const { return tabIndex_; }
    bool HasFocus() const;
    void SetFocus();
    void SetCursor(std::string c) { cursor_ = std::move(c); }
    const std::string& cursor() const { return cursor_; }
    bool hovered() const { return hover_; }
    bool pressed() const { return pressed_; }

    // ---- look ----
    virtual void SetText(const std::u16string& t);
    void SetText(const std::string& utf8) { SetText(gfx::Utf8ToUtf16(utf8)); }
    const std::u16string& text() const { return text_; }
    std::string TextUtf8() const { return gfx::Utf16ToUtf8(text_); }
    void SetTextColor(gfx::Color c);
    gfx::Color textColor() const { return textColor_; }
    void SetFont(const gfx::FontSpec& f);
    const gfx::FontSpec& font() const { return font_; }
    void SetBackground(gfx::Color c);
    gfx::Color background() const { return bg_; }
    // "" removes; the path goes through the image resolver.
    bool SetBackgroundImage(const std::string& path, gfx::DrawMode mode = gfx::DrawMode::NineGrid);
    const std::string& backgroundImagePath() const { return bgPath_; }
    virtual bool SetImage(const std::string& path);
    const std::string& imagePath() const { return imgPath_; }
    void SetBorder(gfx::Color c, int width, int radius);
    // Number of text rows at the element's current width.
    virtual int RowCount();
    // Applies a named style (attribute set of a loaded layout file).
    bool SetStyle(const std::string& style);

    // ---- data ----
    Data* GetData() const { return data_.get(); }
    void SetData(Ref<Data> d) { data_ = std::move(d); }
    Data* EnsureData();
    // Applies layout attributes; custom objects read theirs after the base.
    virtual void ApplyAttributes(const Data& attrs);
    // Every layout attribute applied so far (as text).
    const Data* attributes() const { return attrs_.get(); }
    // Called once the element and its layout children exist.
    virtual void OnCreated() {}

    // ---- painting ----
    void Invalidate();
    // Tells the window the element's content changed (repaint it).
    void NotifyChanged() { Invalidate(); }

    // ---- messages and events ----
    intptr_t SendMessage(Message& m);
    // Default handling of a message (the element's own behaviour).
    virtual intptr_t HandleMessage(Message& m);
    void AddMessageListener(Ref<MessageListener> l);
    void RemoveMessageListener(MessageListener* l);
    void AddEventListener(uint32_t eventId, Ref<EventListener> l);
    // Removes the listener from one event (eventId) or from all (0).
    void RemoveEventListener(EventListener* l, uint32_t eventId = 0);
    void AddDestroyListener(Ref<DestroyListener> l);
    void RemoveDestroyListener(DestroyListener* l);
    void FireEvent(uint32_t eventId, Data* arg = nullptr);
    size_t EventListenerCount() const;
    // Whether a listener is bound to this event of the element.
    bool HasEventListener(uint32_t eventId) const;

    // Paints the element itself (background, border, then Draw).
    virtual void Paint(gfx::Canvas& c);
    // The element's own content on top of its background.
    virtual void Draw(gfx::Canvas& c) {}
    // Focus changes and input-method text (widgets that take text).
    virtual void OnFocus(bool on) {}
    virtual void OnTextInput(const std::u16string& text) {}
    virtual void OnComposition(const std::u16string& text, int cursor) {}
    virtual bool TakesTextInput() const { return false; }

protected:
    ~Element() override;
    void PaintBackground(gfx::Canvas& c, gfx::Color bg, const std::string& imgPath);
    gfx::ImagePtr LoadImage(const std::string& path) const;
    void RelayoutTree();

    std::string kind_, name_;
    Element* parent_ = nullptr;
    std::vector<Ref<Element>> children_;
    bool alive_ = true;

    int w_ = kFill, h_ = kFill;
    bool hasPos_ = false;
    int x_ = 0, y_ = 0;
    Margins margin_, pad_;
    Align align_ = Align::TopLeft;
    Flow flow_ = Flow::Overlap;
    int gap_ = 0;
    gfx::Rect rect_;

    bool visible_ = true, enabled_ = true, overlay_ = false, ownCanvas_ = false, clearOwn_ = true;
    bool focusable_ = false, hover_ = false, pressed_ = false;
    int opacity_ = 255, z_ = 0, tabIndex_ = 0;
    std::string cursor_;
    std::unique_ptr<gfx::Canvas> canvas_;
    OverlayLayer layer_;

    std::u16string text_;
    gfx::Color textColor_ = 0xFF1F2329;
    gfx::FontSpec font_;
    int textAlign_ = 0;   // 0 left, 1 centre, 2 right
    int textVAlign_ = 1;  // 0 top, 1 centre, 2 bottom
    bool wrap_ = false;
    gfx::Color bg_ = 0, border_ = 0;
    int borderW_ = 0, radius_ = 0;
    std::string bgPath_, imgPath_;
    gfx::DrawMode bgMode_ = gfx::DrawMode::NineGrid;
    gfx::DrawMode imgMode_ = gfx::DrawMode::Stretch;

    Ref<Data> data_, attrs_;
    struct Listener {
        uint32_t id;
        Ref<EventListener> l;
    };
    std::vector<Listener> events_;
    std::vector<Ref<MessageListener>> msgListeners_;
    std::vector<Ref<DestroyListener>> destroyListeners_;

    friend class Window;

public:
    // An object of a higher layer kept with the element and deleted with it
    // (its destructor must not use the element).
    struct Attachment {
        virtual ~Attachment() = default;
    };
    Attachment* attachment() const { return attachment_.get(); }
    void SetAttachment(std::unique_ptr<Attachment> a) { attachment_ = std::move(a); }

private:
    std::unique_ptr<Attachment> attachment_;
};

// ---- resources: hooks the program sets (tests point them at the skin) ----

// Turns a file-system path ("platformlyml:Camvale.xml", "theme:MainPanel\x.png",
// a plain path) into a file path.
using PathResolver = std::function<std::string(const std::string& path)>;
void SetPathResolver(PathResolver r);
std::string ResolvePath(const std::string& path);
// Text of a string key ("platform:KEY" or "KEY" of the platform bundle).
using StringResolver = std::function<std::u16string(const std::string& key)>;
void SetStringResolver(StringResolver r);
std::u16string LoadString(const std::string& key);
// Points both hooks at a skin folder (layouts/, images/, strings/).
void UseSkinFolder(const std::string& root);

// Custom objects named by layouts or CreateChild; null when the class is not known.
using CustomObjectFactory = std::function<Ref<Element>(const std::string& className)>;
void SetCustomObjectFactory(CustomObjectFactory f);
// A built-in widget of the kind, or a custom object, or null.
Ref<Element> CreateElement(const std::string& kind);

// Colour text "#RRGGBB", "#AARRGGBB" or "0xAARRGGBB".
bool ParseColor(const std::string& s, gfx::Color& out);

}  // namespace ui
