#pragma once
// Small helpers the shell's windows share: element lookup by name, a set of
// event listeners that one window binds and drops together, windows built
// from layout references, string-bundle texts, skin images and web pages
// opened from string keys with named placeholders.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/element.h"
#include "platform/ui/window.h"

namespace shellui {

// The descendant named name as T; null when missing or of another kind.
template <class T = ui::Element>
T* Find(ui::Element* root, const char* name) {
    return root ? dynamic_cast<T*>(root->FindChild(name)) : nullptr;
}

// Event listeners of one window. The handlers run on the UI thread; RemoveAll
// (or the destructor) detaches every one, so a late event finds no handler.
class Listeners {
public:
    Listeners() = default;
    ~Listeners() { RemoveAll(); }
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    void On(ui::Element* e, uint32_t eventId, std::function<void(ui::Data*)> fn);
    void OnClick(ui::Element* e, std::function<void()> fn);
    // By name under root; false (and nothing bound) when the element is missing.
    bool On(ui::Element* root, const char* name, uint32_t eventId, std::function<void(ui::Data*)> fn);
    bool OnClick(ui::Element* root, const char* name, std::function<void()> fn);
    void RemoveAll();
    size_t Count() const { return items_.size(); }

private:
    struct Item {
        ui::Ref<ui::Element> element;
        ui::Ref<ui::EventListener> listener;
    };
    std::vector<Item> items_;
};

// A window entry of a layout ("platformlyml:Camvale.xml|AboutDlg"); null when
// the entry is missing or is no window.
ui::Ref<ui::Window> CreateLayoutWindow(const std::string& ref);

// Text of a key of the "platform" string bundle (empty when unknown).
std::u16string Str(const char* key);

// A skin path ("theme:Head\1_100.png") or a file path as a file path; names
// inside the skin match without regard to case. A head picture missing under
// one of ".gif" and ".png" is looked for under the other.
std::string ResolveImage(const std::string& path);
bool ImageExists(const std::string& path);

// Opens the text of a string key in the browser with "$NAME$" placeholders
// replaced by the given values (each escaped for an address first).
bool OpenUrlKey(const char* key, std::initializer_list<std::pair<const char16_t*, std::u16string>> values = {});

// Opens an address in the browser (through the test hook when set).
bool OpenUrl(const std::u16string& url);

// Web pages go through this hook when it is set (tests record them).
void SetUrlOpenerForTest(std::function<bool(const std::u16string&)> opener);

// A progress line on stderr when CAMVALE_VERBOSE is set.
void ShellProgressLine(const std::string& line);

// Gives an element the focus now and again once its window is on the
// screen (a screen window made after the focus was set takes no text input
// until the focus changes).
void FocusOnShow(ui::Window* w, ui::Element* e);

// Keeps an element until the UI thread's loop runs again (a window closing
// from inside its own close event must outlive the event). ReleaseRetired
// lets everything go at once (teardown).
void ReleaseLater(ui::Ref<ui::Element> e);
void ReleaseRetired();

// Runs a window modally over its owner (centred over it), then drops the
// window's listeners, closes it and lets it go. The modal result.
int RunModal(ui::Ref<ui::Window>& w, ui::Window* owner, Listeners& events);

// Centres a window over its owner, or on the screen's work area without one.
void CenterOver(ui::Window* w, ui::Window* owner);

}  // namespace shellui

// A progress line on stderr when CAMVALE_VERBOSE is set.
inline void ShellProgress(const std::string& line) { shellui::ShellProgressLine(line); }
