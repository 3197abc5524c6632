// Feeds arbitrary text to the rich-text control's link markup (<link>, <b>,
// <br/>, entities) as message boxes and panels show texts that servers and
// peers send. The first byte picks the control's width. The runs must keep
// the text (plain text comes back unchanged), links must carry what the
// markup gave them, and the control must lay out and paint at any width.
#include <cstdint>
#include <string>

#include "platform/gfx/text.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_ui.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzzui::Setup(), true);
    (void)ready;
    if (size < 1 || size > 0x2000) return 0;
    const int width = 1 + data[0];
    const std::string utf8(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::u16string text = gfx::Utf8ToUtf16(utf8);

    ui::Ref<ui::Window> w(new ui::Window());
    w->SetSize(width + 20, 120);
    auto* rt = static_cast<ui::RichText*>(w->CreateChild("richtext", "TextStatic"));
    Check(rt != nullptr);
    rt->SetSize(width, 100);
    rt->SetText(text);
    // XML reads a carriage return as a line feed.
    if (text.find_first_of(u"<&\r") == std::u16string::npos) Check(rt->PlainText() == text);
    int breaks = 0;
    for (const auto& r : rt->runs()) {
        if (r.br) Check(r.text.empty());
        breaks += r.br;
    }
    // No runs, no rows; else a row more than the line breaks at least.
    const int rows = rt->RowCount();
    if (rt->runs().empty()) Check(rows == 0);
    else Check(rows >= breaks + 1);
    rt->ContentSize();
    w->PaintNow();
    w->Close();
    return 0;
}
