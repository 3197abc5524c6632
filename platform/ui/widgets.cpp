/*
 * Maps a layout tag to a new element by exact, case-sensitive comparison.
 */
#include "platform/ui/widgets.h"

#include "platform/ui/window.h"

namespace ui {

Ref<Element> CreateCustomObject(const std::string& kind);

Ref<Element> CreateElement(const std::string& kind) {
    // These four tags share the plain Element class and differ by the kind string passed to it.
    if (kind == "frame" || kind == "text" || kind == "canvas" || kind == "scrollbar") return MakeRef<Element>(kind);
    if (kind == "window") return Ref<Element>(new Window());
    if (kind == "button") return MakeRef<Button>();
    // Button::OnClick tests for this kind and fires EVT_LINK before EVT_CLICK.
    if (kind == "link") return MakeRef<Button>("link");
    if (kind == "check") return MakeRef<CheckButton>();
    if (kind == "radio") return MakeRef<RadioButton>();
    if (kind == "radiogroup") return MakeRef<RadioGroup>();
    if (kind == "richtext") return MakeRef<RichText>();
    if (kind == "image") return MakeRef<ImageView>();
    if (kind == "edit") return MakeRef<Edit>();
    if (kind == "combo") return MakeRef<Combo>();
    if (kind == "progress") return MakeRef<ProgressBar>();
    if (kind == "slider") return MakeRef<Slider>();
    if (kind == "tabctrl") return MakeRef<TabCtrl>();
    if (kind == "tabbutton") return MakeRef<TabButton>();
    if (kind == "listview") return MakeRef<ListView>();
    // Reached only when no tag above matched, so a custom kind cannot replace a built-in one.
    return CreateCustomObject(kind);
}

}  // namespace ui
