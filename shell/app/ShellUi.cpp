/*
 * Helpers shared by the shell's windows: listener bookkeeping, creating layout windows, finding
 * pictures, opening links, focus, delayed release and modal runs. A typical window is made by
 * CreateLayoutWindow, hooks its elements through Listeners and is handed to RunModal, which
 * centres it, blocks, detaches the listeners and closes it. The URL opener and the list of retired
 * elements are function-local statics shared by all callers.
 */
#include "shell/app/ShellUi.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/baselib/filesystem.h"
#include "platform/baselib/fmtstring.h"
#include "platform/baselib/url.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"

namespace shellui {

namespace {

// Empty until SetUrlOpenerForTest fills it; OpenUrl then uses the default browser.
std::function<bool(const std::u16string&)>& UrlOpener() {
    static std::function<bool(const std::u16string&)> f;
    return f;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only s is folded to lower case, so tail must be given in lower case: "A.GIF" matches ".gif".
bool EndsWithNoCase(const std::string& s, const char* tail) {
    size_t n = std::char_traits<char>::length(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

}  // namespace

void Listeners::On(ui::Element* e, uint32_t eventId, std::function<void(ui::Data*)> fn) {
    if (!e) return;
    auto l = ui::MakeEventListener([fn = std::move(fn)](uint32_t, ui::Element*, ui::Data* d) { fn(d); });
    e->AddEventListener(eventId, l);
    // Holds a reference to the element, so RemoveAll can still reach it after the tree has let it
    // go.
    items_.push_back({ui::Ref<ui::Element>(e), l});
}

void Listeners::OnClick(ui::Element* e, std::function<void()> fn) {
    On(e, ui::EVT_CLICK, [fn = std::move(fn)](ui::Data*) { fn(); });
}

bool Listeners::On(ui::Element* root, const char* name, uint32_t eventId, std::function<void(ui::Data*)> fn) {
    ui::Element* e = Find(root, name);
    if (!e) return false;
    On(e, eventId, std::move(fn));
    return true;
}

bool Listeners::OnClick(ui::Element* root, const char* name, std::function<void()> fn) {
    ui::Element* e = Find(root, name);
    if (!e) return false;
    OnClick(e, std::move(fn));
    return true;
}

void Listeners::RemoveAll() {
    std::vector<Item> items;
    // Swapped out first, so a nested call during removal finds an empty list and not one being
    // walked.
    items.swap(items_);
    for (auto& i : items) i.element->RemoveEventListener(i.listener.get());
}

ui::Ref<ui::Window> CreateLayoutWindow(const std::string& ref) {
    ui::Ref<ui::Element> e = ui::CreateFromLayout(ref);
    // A layout whose root is not a window gives null.
    return ui::Ref<ui::Window>(dynamic_cast<ui::Window*>(e.get()));
}

std::u16string Str(const char* key) { return ui::LoadString(key); }

namespace {

// The base library's named file systems first (names match without regard
// to case), then the toolkit's resolver of the skin.
std::string ResolveOne(const std::string& path) {
    std::string real;
    // The named file system counts only if it changed the path and the result is an existing
    // regular file; otherwise the toolkit decides.
    if (FS::Resolve(path, real) && real != path && IsFile(real)) return real;
    return ui::ResolvePath(path);
}

}  // namespace

// Tries the path as given, then its twin: a missing "a.gif" becomes "a.png" and the reverse. If
// neither exists, the first resolved path is returned, so a non-empty result does not prove that
// the file is there.
std::string ResolveImage(const std::string& path) {
    if (path.empty()) return {};
    std::string real = ResolveOne(path);
    if (IsFile(real)) return real;
    // The same picture is kept as GIF and as PNG.
    std::string other;
    if (EndsWithNoCase(path, ".gif")) other = path.substr(0, path.size() - 4) + ".png";
    else if (EndsWithNoCase(path, ".png")) other = path.substr(0, path.size() - 4) + ".gif";
    if (!other.empty()) {
        std::string alt = ResolveOne(other);
        if (IsFile(alt)) return alt;
    }
    return real;
}

bool ImageExists(const std::string& path) { return IsFile(ResolveImage(path)); }

bool OpenUrlKey(const char* key, std::initializer_list<std::pair<const char16_t*, std::u16string>> values) {
    std::u16string pattern = Str(key);
    if (pattern.empty()) return false;
    CFmtString fmt(pattern.c_str());
    // Only the values are escaped, so a "&" inside one cannot split the query; the pattern's own
    // separators stay as they are.
    for (auto& [name, value] : values) fmt.SetProperty(name, Util::UrlBase::EscapeUrlComponent(value.c_str()).c_str());
    return OpenUrl(fmt.GetString().Str());
}

bool OpenUrl(const std::u16string& url) {
    if (UrlOpener()) return UrlOpener()(url);
    return Util::UrlBase::OpenUrlWithDefBrowser(url.c_str());
}

void SetUrlOpenerForTest(std::function<bool(const std::u16string&)> opener) { UrlOpener() = std::move(opener); }

void ShellProgressLine(const std::string& line) {
    const char* v = std::getenv("CAMVALE_VERBOSE");
    // Unset, empty or starting with "0" means silent.
    if (v && *v && *v != '0') std::fprintf(stderr, "camvale: %s\n", line.c_str());
}

// Sets the focus at once and again after the window shows, by a posted task.
void FocusOnShow(ui::Window* w, ui::Element* e) {
    if (!w || !e) return;
    w->SetFocusElement(e);
    // The window is looked up by id: nothing here keeps it alive.
    const uint32_t id = w->id();
    auto again = [id, e = ui::Ref<ui::Element>(e)] {
        ui::Window* win = ui::Window::FromId(id);
        // Leaves the focus alone if it has moved to another element in the meantime, or if the
        // window or element is gone.
        if (!win || !win->IsAlive() || !e->IsAlive() || win->focused() != e.get()) return;
        win->SetFocusElement(nullptr);
        win->SetFocusElement(e.get());
    };
    if (w->IsWindowShown()) {
        ui::PostTask(again);
        return;
    }
    // Once, after the window shows; the listener then takes itself off.
    auto self = std::make_shared<ui::MessageListener*>(nullptr);
    // The lambda needs its own listener's address to remove itself, so self is a shared slot
    // filled after creation. Emptying it makes later show messages do nothing.
    auto l = ui::MakeMessageListener([again, self, id](ui::Element*, ui::Message& m) -> intptr_t {
        if (m.id != ui::MSG_SHOW || m.param != 1 || !*self) return 0;
        ui::PostTask(again);
        if (ui::Window* win = ui::Window::FromId(id)) win->RemoveMessageListener(*self);
        *self = nullptr;
        return 0;
    });
    *self = l.get();
    w->AddMessageListener(l);
}

namespace {
std::vector<ui::Ref<ui::Element>>& Retired() {
    static std::vector<ui::Ref<ui::Element>> r;
    return r;
}
}  // namespace

void ReleaseLater(ui::Ref<ui::Element> e) {
    if (!e) return;
    // One task serves a whole batch: it is posted only when the list goes from empty to filled.
    if (Retired().empty()) ui::PostTask([] { ReleaseRetired(); });
    Retired().push_back(std::move(e));
}

void ReleaseRetired() {
    std::vector<ui::Ref<ui::Element>> gone;
    // Swapped out before the elements are released, so a destructor that calls ReleaseLater adds
    // to a fresh list and posts a new task.
    gone.swap(Retired());
}

// Consumes the caller's window: w is null afterwards. keep holds it through the loop, even if a
// handler resets w.
int RunModal(ui::Ref<ui::Window>& w, ui::Window* owner, Listeners& events) {
    if (!w) return ui::IDCANCEL;
    CenterOver(w.get(), owner);
    ui::Ref<ui::Window> keep = w;
    int r = keep->DoModal(owner);
    // Before Close, so closing does not run the caller's handlers.
    events.RemoveAll();
    if (keep->IsAlive()) keep->Close();
    w = nullptr;
    return r;
}

void CenterOver(ui::Window* w, ui::Window* owner) {
    if (!w) return;
    if (!owner) {
        w->CenterOnWorkArea();
        return;
    }
    // Screen places count device pixels.
    const float s = w->scale();
    // Sizes are in layout units and are scaled before being added to the screen position: 800 over
    // 400 at scale 1.5 gives an offset of 600 / 2 = 300 pixels.
    w->MoveTo(owner->screenX() + static_cast<int>((owner->width() - w->width()) * s) / 2,
              owner->screenY() + static_cast<int>((owner->height() - w->height()) * s) / 2);
}

}  // namespace shellui
