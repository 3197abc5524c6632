/*
 * Implements the element tree: layout, styling, painting and delivery of messages and events, plus
 * shared hooks that resolve paths, strings and custom kinds. Geometry setters ask the host window
 * for a layout, while appearance setters invalidate it. Layout runs from parent to child,
 * measuring auto-sized children with ContentSize and storing the rectangles that Paint draws in.
 * Messages start at their target and climb as far as the nearest window; events reach listeners
 * registered on the element itself. Parents own children through Ref and children point back with
 * a plain pointer, so code that may drop the last reference first takes a Ref of its own.
 */
#include "platform/ui/element.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/gfx/handles.h"
#include "platform/ui/layout.h"
#include "platform/ui/tooltip.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Adapts a std::function to the listener interface, as do the two structs below. The function must
// not be empty, since calling an empty one throws.
struct FnEventListener final : EventListener {
    std::function<void(uint32_t, Element*, Data*)> f;
    void OnEvent(uint32_t id, Element* e, Data* d) override { f(id, e, d); }
};
struct FnMessageListener final : MessageListener {
    std::function<intptr_t(Element*, Message&)> f;
    intptr_t OnMessage(Element* e, Message& m) override { return f(e, m); }
};
struct FnDestroyListener final : DestroyListener {
    std::function<void(Element*)> f;
    void OnElementDestroy(Element* e) override { f(e); }
};

struct Hooks {
    PathResolver paths;
    StringResolver strings;
    CustomObjectFactory factory;
};
// A function-local static is built on first use, so a hook can be set even from another file's
// static initialiser.
Hooks& H() {
    static Hooks h;
    return h;
}

}  // namespace

// The remove methods compare pointers, so a caller that wants to unregister later has to keep the
// returned Ref; a second call with the same function makes a different listener.
Ref<EventListener> MakeEventListener(std::function<void(uint32_t, Element*, Data*)> f) {
    auto* l = new FnEventListener;
    l->f = std::move(f);
    return Ref<EventListener>(l);
}
Ref<MessageListener> MakeMessageListener(std::function<intptr_t(Element*, Message&)> f) {
    auto* l = new FnMessageListener;
    l->f = std::move(f);
    return Ref<MessageListener>(l);
}
Ref<DestroyListener> MakeDestroyListener(std::function<void(Element*)> f) {
    auto* l = new FnDestroyListener;
    l->f = std::move(f);
    return Ref<DestroyListener>(l);
}

void SetPathResolver(PathResolver r) { H().paths = std::move(r); }
// Without a resolver the path is its own answer, whereas LoadString gives empty text and
// CreateCustomObject gives null.
std::string ResolvePath(const std::string& path) { return H().paths ? H().paths(path) : path; }
void SetStringResolver(StringResolver r) { H().strings = std::move(r); }
std::u16string LoadString(const std::string& key) { return H().strings ? H().strings(key) : std::u16string(); }
void SetCustomObjectFactory(CustomObjectFactory f) { H().factory = std::move(f); }

Ref<Element> CreateCustomObject(const std::string& kind) { return H().factory ? H().factory(kind) : nullptr; }

// Case-insensitive lookup of a relative path with "/" or "\" separators
// inside a folder; never leaves the folder.
static std::string FindInFolder(const std::string& folder, const std::string& rel);

// Replaces both the path and the string resolver. Strings are read once, here; files are looked up
// in the folder again at each call.
void UseSkinFolder(const std::string& root) {
    SetPathResolver([root](const std::string& path) -> std::string {
        auto colon = path.find(':');
        // A path with no scheme, or with nothing before the colon, passes through unchanged.
        if (colon == std::string::npos || colon == 0) return path;
        std::string fs = path.substr(0, colon), rest = path.substr(colon + 1);
        std::string lower = fs;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The scheme is matched by its ending, ignoring case: "DarkTheme:btn\ok.png" is looked up
        // as btn/ok.png under images.
        if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "lyml") == 0) return FindInFolder(root + "/layouts", rest);
        if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, "theme") == 0) return FindInFolder(root + "/images", rest);
        if (lower == "platform" || lower == "misc") {
            std::string r = rest;
            if (r.size() >= 5 && (r.compare(0, 5, "Misc\\") == 0 || r.compare(0, 5, "Misc/") == 0)) r = r.substr(5);
            // Sounds take precedence over images of the same name. FindInFolder returns a path
            // even when nothing matches, so opening the file is what decides.
            std::string s = FindInFolder(root + "/sounds", r);
            std::ifstream probe(s);
            return probe ? s : FindInFolder(root + "/images", r);
        }
        return path;
    });
    // Shared ownership keeps the table alive after this function returns, and copies of the
    // resolver use one table instead of duplicating the map.
    auto table = std::make_shared<std::map<std::string, std::u16string>>();
    // If the file can't be opened the loop never runs, and lookups then give empty strings.
    std::ifstream in(root + "/strings/platform.strings");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first "=" splits the line, so later ones belong to the value. Spaces are trimmed
        // around the key but kept in the value: "ok = Yes" gives key "ok" and value " Yes".
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        while (!k.empty() && k.front() == ' ') k.erase(0, 1);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // A backslash before n or t makes a newline or tab, and before another character it
            // yields that character, so a doubled backslash gives one. A lone backslash at the end
            // of the line is kept.
            if (v[i] == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
                out += v[i];
            }
        }
        (*table)[k] = gfx::Utf8ToUtf16(out);
    }
    SetStringResolver([table](const std::string& key) {
        // The prefix is nine characters long and optional: "platform:close" and "close" find the
        // same entry.
        std::string k = key.rfind("platform:", 0) == 0 ? key.substr(9) : key;
        auto it = table->find(k);
        return it == table->end() ? std::u16string() : it->second;
    });
}

// Splits the path into parts, tries it as spelled, then matches part by part against directory
// listings. When no match exists it still returns the path as spelled, so callers learn of a
// missing file when they open it.
static std::string FindInFolder(const std::string& folder, const std::string& rel) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : rel) {
        if (ch == '/' || ch == '\\') {
            // Empty parts are dropped, so a leading or doubled separator has no effect: "/a//b"
            // becomes a/b under the folder.
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    std::string path = folder;
    for (auto& p : parts) {
        // Dot parts are not followed; the answer is a fixed name inside the folder instead.
        if (p == "." || p == "..") return folder + "/.invalid";
        path += "/" + p;
    }
    // Trying the exact spelling first avoids reading directories when the case already matches.
    std::ifstream probe(path);
    if (probe) return path;
    // Case-insensitive walk.
    std::string walk = folder;
    for (auto& p : parts) {
        std::string found;
        std::string cmd;
        auto lower = [](std::string s) {
            for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return s;
        };
        std::string want = lower(p);
        if (auto* d = ::opendir(walk.c_str())) {
            while (auto* ent = ::readdir(d)) {
                // If two entries differ just in case, the one readdir lists first wins.
                if (lower(ent->d_name) == want) {
                    found = ent->d_name;
                    break;
                }
            }
            ::closedir(d);
        }
        if (found.empty()) return path;
        // Continue with the name as it is on disk, because the next opendir needs the real
        // spelling.
        walk += "/" + found;
    }
    return walk;
}

// Takes "#" or "0x" followed by six or eight hex digits, alpha first when there are eight.
// "#102030" becomes 0xFF102030, fully opaque, and "#80102030" stays 0x80102030. On failure out is
// left as it was.
bool ParseColor(const std::string& s, gfx::Color& out) {
    std::string h;
    if (!s.empty() && s[0] == '#') h = s.substr(1);
    else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) h = s.substr(2);
    else return false;
    if (h.size() != 6 && h.size() != 8) return false;
    // strtoul would accept a sign or stop quietly at a bad character, so the digits are checked
    // beforehand.
    for (char ch : h)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    uint32_t v = static_cast<uint32_t>(std::strtoul(h.c_str(), nullptr, 16));
    out = h.size() == 6 ? (0xFF000000u | v) : v;
    return true;
}

// ---- Element ----

Element::Element(std::string kind) : kind_(std::move(kind)) {}

Element::~Element() = default;

int Element::IndexInParent() const {
    if (!parent_) return -1;
    for (size_t i = 0; i < parent_->children_.size(); ++i)
        if (parent_->children_[i].get() == this) return static_cast<int>(i);
    return -1;
}

// Direct children are compared before any deeper search, so a near match beats a deeper one. A
// nested window can be found by its own name, but its contents are not searched.
Element* Element::FindChild(const std::string& name) const {
    for (auto& c : children_)
        if (c->name_ == name) return c.get();
    for (auto& c : children_)
        if (!c->IsWindowed())
            if (Element* e = c->FindChild(name)) return e;
    return nullptr;
}

void Element::AddChild(Ref<Element> child, int index) {
    if (!child || child.get() == this) return;
    // Detaching comes first, so within one parent the index counts positions after removal: moving
    // A to index 2 in A, B, C gives B, C, A. The child parameter keeps the element alive in
    // between.
    if (child->parent_) child->parent_->RemoveChild(child.get());
    child->parent_ = this;
    // A negative index, or one at or past the end, appends.
    if (index < 0 || index >= static_cast<int>(children_.size())) children_.push_back(child);
    else children_.insert(children_.begin() + index, child);
    RelayoutTree();
}

bool Element::RemoveChild(Element* child) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->get() == child) {
            // Erasing the entry may drop the last reference; this one delays the child's
            // destruction until the function returns.
            Ref<Element> keep = *it;
            // The window is told while the child is still linked into the tree.
            if (Window* w = HostWindow()) w->ForgetElement(child);
            child->parent_ = nullptr;
            children_.erase(it);
            RelayoutTree();
            return true;
        }
    }
    return false;
}

// The order matters to OnCreated, which runs with name, parent and style already set. The returned
// pointer is not an owning one; the parent's child list holds the reference.
Element* Element::CreateChild(const std::string& kind, const std::string& name, const std::string& style) {
    Ref<Element> e = CreateElement(kind);
    if (!e) return nullptr;
    e->SetName(name);
    AddChild(e);
    if (!style.empty()) e->SetStyle(style);
    e->OnCreated();
    return e.get();
}

// The search starts at the element itself, so a window is its own host. The downcast is unchecked:
// IsWindowed may return true just for objects that really are Window.
Window* Element::HostWindow() const {
    const Element* e = this;
    while (e) {
        if (e->IsWindowed()) return const_cast<Window*>(static_cast<const Window*>(e));
        e = e->parent_;
    }
    return nullptr;
}

Element* Element::Root() {
    Element* e = this;
    while (e->parent_) e = e->parent_;
    return e;
}

// Tears down children first, then notifies, detaches and clears. Destroy listeners and
// EVT_DESTROYED handlers run while the element still has its parent and its data.
void Element::Destroy() {
    if (!alive_) return;
    // RemoveChild below may drop the parent's reference, which can be the last one.
    Ref<Element> keep(this);
    // Each child removes itself from children_ as it is destroyed; going backwards keeps the lower
    // indexes valid.
    for (size_t i = children_.size(); i-- > 0;) children_[i]->Destroy();
    // Cleared before the listeners run, so a Destroy call made from one of them returns at once.
    alive_ = false;
    // Iterating over a copy lets a listener unregister itself during the call.
    auto dl = destroyListeners_;
    for (auto& l : dl) l->OnElementDestroy(this);
    FireEvent(EVT_DESTROYED);
    if (parent_) parent_->RemoveChild(this);
    // Dropping the listeners also breaks reference cycles in which a listener holds this element.
    events_.clear();
    msgListeners_.clear();
    destroyListeners_.clear();
    children_.clear();
}

// Zero and above is a fixed size. Layout reads kAuto as the measured content size and kFill as the
// space available.
void Element::SetSize(int w, int h) {
    w_ = w;
    h_ = h;
    RelayoutTree();
}
// An explicit position overrides alignment and takes the element out of its parent's flow;
// SetAlign undoes this.
void Element::SetPos(int x, int y) {
    hasPos_ = true;
    x_ = x;
    y_ = y;
    RelayoutTree();
}
void Element::SetMargins(Margins m) {
    margin_ = m;
    RelayoutTree();
}
void Element::SetPadding(Margins p) {
    pad_ = p;
    RelayoutTree();
}
void Element::SetAlign(Align a) {
    align_ = a;
    hasPos_ = false;
    RelayoutTree();
}
void Element::SetAlign(const std::string& n) {
    static const std::map<std::string, Align> names = {
        {"TOPLEFT", Align::TopLeft},       {"LEFTTOP", Align::TopLeft},         {"TOP", Align::Top},
        {"TOPCENTER", Align::Top},         {"TOPRIGHT", Align::TopRight},       {"RIGHTTOP", Align::TopRight},
        {"LEFT", Align::Left},             {"LEFTCENTER", Align::Left},         {"CENTERLEFT", Align::Left},
        {"CENTER", Align::Center},         {"RIGHT", Align::Right},             {"RIGHTCENTER", Align::Right},
        {"CENTERRIGHT", Align::Right},     {"BOTTOMLEFT", Align::BottomLeft},   {"LEFTBOTTOM", Align::BottomLeft},
        {"BOTTOM", Align::Bottom},         {"BOTTOMCENTER", Align::Bottom},     {"BOTTOMRIGHT", Align::BottomRight},
        {"RIGHTBOTTOM", Align::BottomRight}};
    std::string u = n;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Names match in either case; an unknown one leaves both the alignment and an explicit
    // position untouched.
    auto it = names.find(u);
    if (it != names.end()) SetAlign(it->second);
}
void Element::SetFlow(Flow f) {
    flow_ = f;
    RelayoutTree();
}

// An element that is not yet under a window has nobody to ask, so its changes wait for a later
// layout.
void Element::RelayoutTree() {
    if (Window* w = HostWindow()) w->RequestLayout();
}

// Gives the size the content wants, padding included. A vertical flow with two children 20 high,
// gap 4 and padding 3 at top and bottom wants 20 + 20 + 4 + 6 = 50. Children of an overlap
// container are not counted.
gfx::Size Element::ContentSize() {
    gfx::Size s;
    if (!text_.empty()) {
        // Measured as a single line, even when wrap_ is set.
        s.w = gfx::TextWidth(font_, text_) + 2;
        s.h = gfx::LineHeight(font_);
    }
    if (auto img = LoadImage(imgPath_)) {
        // Text and image are painted over each other, so the larger extent counts, not the sum.
        s.w = std::max(s.w, img->width());
        s.h = std::max(s.h, img->height());
    }
    if (flow_ != Flow::Overlap) {
        int along = 0, across = 0, n = 0;
        for (auto& c : children_) {
            if (!c->visible_ || c->IsWindowed()) continue;
            gfx::Size cs = c->ContentSize();
            // A fill child has no size of its own yet and is counted by its content.
            int cw = c->w_ >= 0 ? c->w_ : cs.w, ch = c->h_ >= 0 ? c->h_ : cs.h;
            if (flow_ == Flow::Vertical) {
                along += ch + c->margin_.t + c->margin_.b;
                across = std::max(across, cw + c->margin_.l + c->margin_.r);
            } else {
                along += cw + c->margin_.l + c->margin_.r;
                across = std::max(across, ch + c->margin_.t + c->margin_.b);
            }
            ++n;
        }
        // There is one gap fewer than there are children; max covers a container with none.
        along += gap_ * std::max(0, n - 1);
        if (flow_ == Flow::Vertical) s = {std::max(s.w, across), std::max(s.h, along)};
        else s = {std::max(s.w, along), std::max(s.h, across)};
    }
    s.w += pad_.l + pad_.r;
    s.h += pad_.t + pad_.b;
    return s;
}

// Reduces an alignment to 0 for the start, 1 for the centre and 2 for the end of the horizontal
// axis; AlignV does the same vertically.
static int AlignH(Align a) {
    switch (a) {
    case Align::Top: case Align::Center: case Align::Bottom: return 1;
    case Align::TopRight: case Align::Right: case Align::BottomRight: return 2;
    default: return 0;
    }
}
static int AlignV(Align a) {
    switch (a) {
    case Align::Left: case Align::Center: case Align::Right: return 1;
    case Align::BottomLeft: case Align::Bottom: case Align::BottomRight: return 2;
    default: return 0;
    }
}

// Places children in two groups: those that stand alone are laid out at once, the flow children
// are collected and then handled in two passes, one to measure and one to position.
void Element::Layout(const gfx::Rect& area) {
    rect_ = area;
    gfx::Rect client = ClientRect();
    // Flow children share the main axis; fill children split what is left.
    std::vector<Element*> flow;
    for (auto& c : children_) {
        Element* e = c.get();
        if (e->IsWindowed()) continue;
        // Hidden and explicitly positioned children of a flow container are handled here, so they
        // take no room from the others.
        if (flow_ == Flow::Overlap || !e->visible_ || e->hasPos_) {
            // Measuring walks the child's subtree, so it is done just when a side is auto.
            gfx::Size cs = (e->w_ == kAuto || e->h_ == kAuto) ? e->ContentSize() : gfx::Size{};
            // Fixed, auto or fill, in that order. Filling a client width of 200 with margins 10
            // and 20 gives 170.
            int w = e->w_ >= 0 ? e->w_ : e->w_ == kAuto ? cs.w : client.w() - e->margin_.l - e->margin_.r;
            int h = e->h_ >= 0 ? e->h_ : e->h_ == kAuto ? cs.h : client.h() - e->margin_.t - e->margin_.b;
            int x, y;
            if (e->hasPos_) {
                x = client.l + e->x_;
                y = client.t + e->y_;
            } else {
                int ah = AlignH(e->align_), av = AlignV(e->align_);
                // When centred, margins shift the child by their difference: client width 200,
                // child 100, margins 30 and 10 give 50 + 30 - 10 = 70 from the left edge.
                x = ah == 0 ? client.l + e->margin_.l
                    : ah == 1 ? client.l + (client.w() - w) / 2 + e->margin_.l - e->margin_.r
                              : client.r - e->margin_.r - w;
                y = av == 0 ? client.t + e->margin_.t
                    : av == 1 ? client.t + (client.h() - h) / 2 + e->margin_.t - e->margin_.b
                              : client.b - e->margin_.b - h;
            }
            // Margins larger than the client area make a fill size negative; it is clamped so the
            // rectangle is never inverted.
            e->Layout(gfx::Rect::XYWH(x, y, std::max(0, w), std::max(0, h)));
        } else {
            flow.push_back(e);
        }
    }
    if (flow.empty()) return;
    const bool vert = flow_ == Flow::Vertical;
    int fixed = 0, fills = 0;
    std::vector<int> sizes(flow.size());
    // First pass: add up known sizes and margins, and count the fill children. A fill child's
    // margins are included, as it can't grow into them.
    for (size_t i = 0; i < flow.size(); ++i) {
        Element* e = flow[i];
        int s = vert ? e->h_ : e->w_;
        if (s == kAuto) s = vert ? e->ContentSize().h : e->ContentSize().w;
        sizes[i] = s;
        if (s == kFill) ++fills;
        else fixed += s;
        fixed += vert ? e->margin_.t + e->margin_.b : e->margin_.l + e->margin_.r;
    }
    fixed += gap_ * static_cast<int>(flow.size() - 1);
    int room = (vert ? client.h() : client.w()) - fixed;
    // Integer division leaves the remainder unused at the end: 100 pixels among three fill
    // children gives 33 each. With no room left they get 0.
    int each = fills ? std::max(0, room) / fills : 0;
    // Children aligned to the end start after the free room when nothing fills.
    int lead = 0;
    if (!fills && room > 0) {
        // The first flow child's alignment decides for the whole group. With 300 available and 200
        // used, centre starts at 50 and end at 100.
        int a = vert ? AlignV(flow[0]->align_) : AlignH(flow[0]->align_);
        lead = a == 1 ? room / 2 : a == 2 ? room : 0;
    }
    int pos = (vert ? client.t : client.l) + lead;
    // Second pass: pos advances by leading margin, size, trailing margin and gap. Children that
    // don't fit are not shrunk and run past the client edge.
    for (size_t i = 0; i < flow.size(); ++i) {
        Element* e = flow[i];
        int s = sizes[i] == kFill ? each : sizes[i];
        gfx::Size cs = (vert ? e->w_ : e->h_) == kAuto ? e->ContentSize() : gfx::Size{};
        if (vert) {
            // Across the flow, size and alignment follow the same rules as in an overlap
            // container.
            int w = e->w_ >= 0 ? e->w_ : e->w_ == kAuto ? cs.w : client.w() - e->margin_.l - e->margin_.r;
            int ah = AlignH(e->align_);
            int x = ah == 0 ? client.l + e->margin_.l
                    : ah == 1 ? client.l + (client.w() - w) / 2 + e->margin_.l - e->margin_.r
                              : client.r - e->margin_.r - w;
            pos += e->margin_.t;
            e->Layout(gfx::Rect::XYWH(x, pos, std::max(0, w), std::max(0, s)));
            pos += s + e->margin_.b + gap_;
        } else {
            int h = e->h_ >= 0 ? e->h_ : e->h_ == kAuto ? cs.h : client.h() - e->margin_.t - e->margin_.b;
            int av = AlignV(e->align_);
            int y = av == 0 ? client.t + e->margin_.t
                    : av == 1 ? client.t + (client.h() - h) / 2 + e->margin_.t - e->margin_.b
                              : client.b - e->margin_.b - h;
            pos += e->margin_.l;
            e->Layout(gfx::Rect::XYWH(pos, y, std::max(0, s), std::max(0, h)));
            pos += s + e->margin_.r + gap_;
        }
    }
}

// Takes a rectangle in the same coordinates as rect_ and stores it relative to the parent's client
// area, so a later layout gives the same place. With the client area at (10, 20), a rectangle at
// (50, 60) is stored as (40, 40). Children are laid out at once, without a request to the window.
void Element::Place(const gfx::Rect& r) {
    gfx::Rect pc = parent_ ? parent_->ClientRect() : gfx::Rect{};
    hasPos_ = true;
    x_ = r.l - pc.l;
    y_ = r.t - pc.t;
    w_ = r.w();
    h_ = r.h();
    Layout(r);
}

void Element::Show(bool on) {
    if (visible_ == on) return;
    visible_ = on;
    // Flow parents give hidden children no room, so siblings may move on either change.
    RelayoutTree();
    if (!on)
        if (Window* w = HostWindow()) w->ForgetElement(this);
}

// Checks the element and its ancestors up to and including the nearest window; what lies above
// that window has no influence.
bool Element::IsShown() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (!e->visible_) return false;
        if (e->IsWindowed()) return true;
    }
    return true;
}

void Element::Enable(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    Invalidate();
}

// One disabled ancestor disables the whole branch, while each child's own flag stays as it was.
// Stops at the window like IsShown.
bool Element::IsEnabledInTree() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (!e->enabled_) return false;
        if (e->IsWindowed()) return true;
    }
    return true;
}

void Element::SetOpacity(int o) {
    opacity_ = std::clamp(o, 0, 255);
    Invalidate();
}
void Element::SetZOrder(int z) {
    z_ = z;
    Invalidate();
}
void Element::SetOwnCanvas(bool on, bool clear) {
    ownCanvas_ = on;
    clearOwn_ = clear;
    // Frees the pixels at once; OwnCanvas builds a new canvas if the option is turned on again.
    if (!on) canvas_.reset();
    Invalidate();
}
// Creates the canvas on demand and keeps it matched to the current rectangle and window scale. The
// element owns the result, so the pointer must not be kept past SetOwnCanvas(false).
gfx::Canvas* Element::OwnCanvas() {
    if (!ownCanvas_) return nullptr;
    Window* w = HostWindow();
    float s = w ? w->scale() : 1.0f;
    // Adding one half rounds to the nearest device pixel: 101 units at scale 1.5 is 151.5, which
    // becomes 152.
    int dw = static_cast<int>(rect_.w() * s + 0.5f), dh = static_cast<int>(rect_.h() * s + 0.5f);
    if (!canvas_) canvas_ = std::make_unique<gfx::Canvas>(dw, dh, s);
    if (canvas_->deviceWidth() != dw || canvas_->deviceHeight() != dh || canvas_->scale() != s) {
        canvas_->SetScale(s);
        canvas_->Resize(dw, dh);
    }
    return canvas_.get();
}

bool Element::HasFocus() const {
    Window* w = HostWindow();
    return w && w->focused() == this;
}
void Element::SetFocus() {
    if (Window* w = HostWindow()) w->SetFocusElement(this);
}

void Element::SetText(const std::u16string& t) {
    if (text_ == t) return;
    text_ = t;
    // New text can change the size of an auto-sized element or its share of a flow; otherwise a
    // repaint is enough.
    if (w_ == kAuto || h_ == kAuto || (parent_ && parent_->flow_ != Flow::Overlap)) RelayoutTree();
    Invalidate();
}
void Element::SetTextColor(gfx::Color c) {
    textColor_ = c;
    Invalidate();
}
void Element::SetFont(const gfx::FontSpec& f) {
    font_ = f;
    Invalidate();
}
void Element::SetBackground(gfx::Color c) {
    bg_ = c;
    Invalidate();
}
// The path is kept even if loading fails, and false reports the failure. An empty path removes the
// image and counts as success.
bool Element::SetBackgroundImage(const std::string& path, gfx::DrawMode mode) {
    bgPath_ = path;
    bgMode_ = mode;
    Invalidate();
    return path.empty() || LoadImage(path) != nullptr;
}
bool Element::SetImage(const std::string& path) {
    imgPath_ = path;
    if (w_ == kAuto || h_ == kAuto) RelayoutTree();
    Invalidate();
    return path.empty() || LoadImage(path) != nullptr;
}
void Element::SetBorder(gfx::Color c, int width, int radius) {
    border_ = c;
    borderW_ = width;
    radius_ = radius;
    Invalidate();
}

// Wraps to the width set by the last layout, with the same wrap rule as Paint, so the count is
// meaningful once the element has been laid out.
int Element::RowCount() {
    if (text_.empty()) return 0;
    int width = rect_.w() - pad_.l - pad_.r;
    return static_cast<int>(gfx::WrapText(font_, text_, wrap_ ? width : 0).size());
}

bool Element::SetStyle(const std::string& style) {
    const Data* attrs = FindStyle(style);
    if (!attrs) return false;
    ApplyAttributes(*attrs);
    return true;
}

Data* Element::EnsureData() {
    if (!data_) data_ = Data::Create();
    return data_.get();
}

// Names are matched in lower case; an unknown one keeps the mode passed in.
static gfx::DrawMode ParseMode(const std::string& s, gfx::DrawMode def) {
    if (s == "stretch") return gfx::DrawMode::Stretch;
    if (s == "center") return gfx::DrawMode::Center;
    if (s == "tile") return gfx::DrawMode::Tile;
    if (s == "ninegrid") return gfx::DrawMode::NineGrid;
    return def;
}

static bool ParseSide(const std::string& s, int& out) {
    // The comma operator assigns first and then returns true.
    if (s == "fill") return out = kFill, true;
    if (s == "auto") return out = kAuto, true;
    char* e = nullptr;
    long v = std::strtol(s.c_str(), &e, 10);
    // The number must run to the end of the text: "120" is accepted, "120px" is refused and out
    // stays unchanged.
    if (!e || *e) return false;
    out = static_cast<int>(v);
    return true;
}

// One number sets all four sides. Two, as in "8,4", put 8 in the first and third fields and 4 in
// the second and fourth. Three are refused, and reading stops after four. On failure m is not
// touched.
static bool ParseMargins(const std::string& s, Margins& m) {
    int v[4] = {0, 0, 0, 0};
    int n = 0;
    const char* p = s.c_str();
    while (*p && n < 4) {
        char* e = nullptr;
        v[n++] = static_cast<int>(std::strtol(p, &e, 10));
        if (e == p) return false;
        p = e;
        while (*p == ',' || *p == ' ') ++p;
    }
    if (n == 1) m = {v[0], v[0], v[0], v[0]};
    else if (n == 2) m = {v[0], v[1], v[0], v[1]};
    else if (n == 4) m = {v[0], v[1], v[2], v[3]};
    else return false;
    return true;
}

// Attributes that are absent leave the current value alone, so calls can be layered. Named styles
// are applied through this same function before the element's own attributes, which therefore win.
void Element::ApplyAttributes(const Data& a) {
    if (!attrs_) attrs_ = Data::Create();
    attrs_->CopyFrom(a);
    std::string s;
    if (a.GetUtf8("style", s)) {
        size_t p = 0;
        while (p < s.size()) {
            // Style names are separated by spaces and applied from left to right, so a later style
            // overrides an earlier one.
            size_t q = s.find(' ', p);
            std::string one = s.substr(p, q == std::string::npos ? std::string::npos : q - p);
            if (!one.empty() && one != s) SetStyle(one);
            else if (!one.empty()) {
                if (const Data* st = FindStyle(one)) ApplyAttributes(*st);
            }
            if (q == std::string::npos) break;
            p = q + 1;
        }
    }
    if (a.GetUtf8("name", s)) name_ = s;
    // Starting from the current sides means a missing or unreadable value changes nothing. "size"
    // is read last and overrides "width" and "height".
    int w = w_, h = h_;
    if (a.GetUtf8("width", s)) ParseSide(s, w);
    if (a.GetUtf8("height", s)) ParseSide(s, h);
    if (a.GetUtf8("size", s)) {
        auto c = s.find(',');
        if (c != std::string::npos) {
            ParseSide(s.substr(0, c), w);
            ParseSide(s.substr(c + 1), h);
        }
    }
    w_ = w;
    h_ = h;
    int px, py;
    if (a.GetPair("pos", px, py)) {
        hasPos_ = true;
        x_ = px;
        y_ = py;
    }
    if (a.GetUtf8("margin", s)) ParseMargins(s, margin_);
    if (a.GetUtf8("padding", s)) ParseMargins(s, pad_);
    if (a.GetUtf8("align", s)) {
        SetAlign(s);
        // SetAlign clears the position flag; when both attributes are given, the position has to
        // be put back in force.
        if (a.Has("pos")) hasPos_ = true;
    }
    if (a.GetUtf8("layout", s)) flow_ = s == "vertical" ? Flow::Vertical : s == "horizontal" ? Flow::Horizontal : Flow::Overlap;
    gap_ = a.Int("gap", gap_);
    bool b;
    if (a.GetBool("visible", b)) visible_ = b;
    if (a.GetBool("enabled", b)) enabled_ = b;
    if (a.GetBool("focusable", b)) focusable_ = b;
    if (a.GetBool("overlay", b)) overlay_ = b;
    if (a.GetBool("owncanvas", b)) ownCanvas_ = b;
    if (a.GetBool("wrap", b)) wrap_ = b;
    opacity_ = std::clamp(a.Int("opacity", opacity_), 0, 255);
    z_ = a.Int("zorder", z_);
    tabIndex_ = a.Int("tabindex", tabIndex_);
    gfx::Color c;
    if (a.GetUtf8("bg", s) && ParseColor(s, c)) bg_ = c;
    if (a.GetUtf8("textcolor", s) && ParseColor(s, c)) textColor_ = c;
    if (a.GetUtf8("border", s) && ParseColor(s, c)) border_ = c;
    // A border colour without a width would draw nothing, so the width becomes at least 1; an
    // explicit "borderwidth" still wins.
    borderW_ = a.Int("borderwidth", border_ ? std::max(borderW_, 1) : borderW_);
    radius_ = a.Int("radius", radius_);
    if (a.GetUtf8("bgmode", s)) bgMode_ = ParseMode(s, bgMode_);
    if (a.GetUtf8("imagemode", s)) imgMode_ = ParseMode(s, imgMode_);
    if (a.GetUtf8("bgimage", s)) bgPath_ = s;
    if (a.GetUtf8("image", s)) imgPath_ = s;
    if (a.GetUtf8("cursor", s)) cursor_ = s;
    double fs;
    if (a.GetDouble("fontsize", fs)) font_.size = static_cast<float>(fs);
    if (a.GetUtf8("font", s)) font_.family = s;
    if (a.GetBool("bold", b)) font_.weight = b ? 700 : 400;
    // Read after "bold", so a numeric weight overrides it: bold with weight 500 ends at 500.
    font_.weight = a.Int("weight", font_.weight);
    if (a.GetBool("underline", b)) font_.underline = b;
    // Paint reads these codes as 0 start, 1 centre, 2 end. Unknown words mean left here and the
    // middle for the vertical setting below.
    if (a.GetUtf8("textalign", s)) textAlign_ = s == "center" ? 1 : s == "right" ? 2 : 0;
    if (a.GetUtf8("textvalign", s)) textVAlign_ = s == "top" ? 0 : s == "bottom" ? 2 : 1;
    if (a.GetBool("default", b)) EnsureData()->SetBool("default", b);
    if (a.GetBool("cancel", b)) EnsureData()->SetBool("cancel", b);
    std::u16string t;
    if (a.GetText("text", t)) {
        // A leading "@" marks a string key: "@close" shows whatever LoadString gives for "close".
        if (!t.empty() && t[0] == u'@') t = LoadString(gfx::Utf16ToUtf8(t.substr(1)));
        SetText(t);
    }
    if (a.GetText("tooltip", t)) {
        if (!t.empty() && t[0] == u'@') t = LoadString(gfx::Utf16ToUtf8(t.substr(1)));
        SetToolTip(this, t);
    }
    Invalidate();
}

// The path is resolved at each call, so a newly set resolver applies from the next measure or
// paint.
gfx::ImagePtr Element::LoadImage(const std::string& path) const {
    if (path.empty()) return nullptr;
    return gfx::ImageCache::Get(ResolvePath(path));
}

void Element::PaintBackground(gfx::Canvas& c, gfx::Color bg, const std::string& imgPath) {
    // The top byte is alpha: a fully transparent fill is skipped unless a visible border has to be
    // drawn.
    if ((bg >> 24) || (border_ >> 24 && borderW_ > 0)) {
        if (radius_ > 0 || borderW_ > 0) c.FillRoundRect(rect_, radius_, bg, border_, borderW_);
        else c.FillRect(rect_, bg);
    }
    if (auto img = LoadImage(imgPath)) c.DrawBitmap(rect_, img->first(), 255, bgMode_, &img->grid);
}

// Draws from back to front: background, image, text, then Draw, whose output lands on top.
void Element::Paint(gfx::Canvas& c) {
    PaintBackground(c, bg_, bgPath_);
    if (auto img = LoadImage(imgPath_)) c.DrawBitmap(rect_, img->first(), 255, imgMode_, &img->grid);
    if (!text_.empty()) {
        gfx::Rect cl = ClientRect();
        auto lines = gfx::WrapText(font_, text_, wrap_ ? cl.w() : 0);
        int lh = gfx::LineHeight(font_);
        int total = lh * static_cast<int>(lines.size());
        // Centring uses the height of all lines: two lines of 20 in a client height of 100 start
        // 30 below its top.
        int y = textVAlign_ == 0 ? cl.t : textVAlign_ == 1 ? cl.t + (cl.h() - total) / 2 : cl.b - total;
        // Clipping to the whole element lets long text run into the padding but not over
        // neighbours. The old clip is restored before Draw runs.
        gfx::Rect old = c.ClipTo(rect_);
        for (auto& ln : lines) {
            std::u16string_view part(text_.data() + ln.start, ln.length);
            int x = textAlign_ == 0 ? cl.l : textAlign_ == 1 ? cl.l + (cl.w() - ln.width) / 2 : cl.r - ln.width;
            // Disabled text keeps its colour but gets alpha 0x80, about half: 0xFF203040 becomes
            // 0x80203040.
            gfx::Color col = IsEnabledInTree() ? textColor_ : ((textColor_ & 0x00FFFFFF) | 0x80000000);
            gfx::DrawText(c, font_, part, x, y, col);
            y += lh;
        }
        c.SetClip(old);
    }
    Draw(c);
}

void Element::Invalidate() {
    if (Window* w = HostWindow()) w->InvalidateWindow();
}

// Listeners go first, from the target up to its window, and the first non-zero answer ends
// delivery. After that comes the target's own HandleMessage, then, for pointer messages, that of
// its containers. Listeners on a container are passed the original target.
intptr_t Element::SendMessage(Message& m) {
    Ref<Element> keep(this);
    for (Element* e = this; e; e = e->parent_) {
        if (!e->msgListeners_.empty()) {
            // A listener may add or remove listeners: those there now are told, each
            // held meanwhile (a few on the stack, so that a paint allocates nothing).
            constexpr size_t kHeldHere = 4;
            const size_t n = e->msgListeners_.size();
            if (n <= kHeldHere) {
                Ref<MessageListener> ls[kHeldHere];
                for (size_t i = 0; i < n; ++i) ls[i] = e->msgListeners_[i];
                for (size_t i = 0; i < n; ++i)
                    if (intptr_t r = ls[i]->OnMessage(this, m)) return r;
            } else {
                auto ls = e->msgListeners_;
                for (auto& l : ls)
                    if (intptr_t r = l->OnMessage(this, m)) return r;
            }
        }
        // The window's own listeners have had their turn by now; nothing above it is asked.
        if (e->IsWindowed()) break;
    }
    intptr_t r = HandleMessage(m);
    // Pointer messages an element leaves alone go to its containers' own handling.
    const bool bubbles = m.id >= MSG_MOUSEMOVE && m.id <= MSG_DBLCLICK;
    // Stops at the first non-zero answer, after the window, or once a handler has destroyed the
    // target.
    for (Element* p = parent_; !r && bubbles && p && alive_; p = p->parent_) {
        Ref<Element> hold(p);
        r = p->HandleMessage(m);
        if (p->IsWindowed()) break;
    }
    return r;
}

intptr_t Element::HandleMessage(Message& m) {
    if (m.id == MSG_PAINT) {
        if (gfx::Canvas* c = gfx::GetCanvas(m.canvas)) Paint(*c);
        // Painting counts as handled even when the handle yields no canvas.
        return 1;
    }
    return 0;
}

// Adding a listener twice has no effect, so it is told once per message.
void Element::AddMessageListener(Ref<MessageListener> l) {
    if (!l) return;
    for (auto& x : msgListeners_)
        if (x == l) return;
    msgListeners_.push_back(std::move(l));
}
void Element::RemoveMessageListener(MessageListener* l) {
    msgListeners_.erase(std::remove_if(msgListeners_.begin(), msgListeners_.end(), [&](auto& x) { return x.get() == l; }),
                        msgListeners_.end());
}
void Element::AddEventListener(uint32_t id, Ref<EventListener> l) {
    if (!l) return;
    for (auto& x : events_)
        if (x.id == id && x.l == l) return;
    events_.push_back({id, std::move(l)});
}
// An id of 0 removes the listener from all events.
void Element::RemoveEventListener(EventListener* l, uint32_t id) {
    events_.erase(std::remove_if(events_.begin(), events_.end(),
                                 [&](auto& x) { return x.l.get() == l && (id == 0 || x.id == id); }),
                  events_.end());
}
void Element::AddDestroyListener(Ref<DestroyListener> l) {
    if (!l) return;
    for (auto& x : destroyListeners_)
        if (x == l) return;
    destroyListeners_.push_back(std::move(l));
}
void Element::RemoveDestroyListener(DestroyListener* l) {
    destroyListeners_.erase(
        std::remove_if(destroyListeners_.begin(), destroyListeners_.end(), [&](auto& x) { return x.get() == l; }),
        destroyListeners_.end());
}
// Listeners are copied before the first call, so they may add or remove registrations freely; one
// removed midway is still told this time. The Ref on arg means a fresh Data that nobody else holds
// is freed on return.
void Element::FireEvent(uint32_t id, Data* arg) {
    Ref<Element> keep(this);
    Ref<Data> argKeep(arg);
    std::vector<Ref<EventListener>> ls;
    for (auto& x : events_)
        if (x.id == id) ls.push_back(x.l);
    for (auto& l : ls) l->OnEvent(id, this, arg);
}
// Counts registrations, so one listener on two ids counts twice.
size_t Element::EventListenerCount() const { return events_.size(); }

bool Element::HasEventListener(uint32_t eventId) const {
    for (const Listener& e : events_)
        if (e.id == eventId && e.l) return true;
    return false;
}

}  // namespace ui
