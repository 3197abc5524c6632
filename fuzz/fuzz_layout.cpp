// Feeds arbitrary bytes to the skin layout reader as a layout file (expat
// XML), builds the first entries it names into elements in a headless window
// and paints them. Skins come from files a user may replace. Other files a
// layout names (pictures, sounds) resolve to a path that does not exist, so
// the run reads nothing but the layout. Whatever is built must paint; an
// entry listed must build.
#include <cstdint>
#include <string>

#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_ui.h"

namespace {

using fuzzcheck::Check;

const std::string& File() {
    static const std::string p = fuzzfiles::Folder("layout") + "/fuzz.xml";
    return p;
}

void Setup() {
    fuzzui::Setup();
    ui::SetPathResolver([](const std::string& path) -> std::string {
        auto colon = path.find(':');
        if (colon != std::string::npos && path.compare(0, colon, "platformlyml") == 0) return File();
        return "/nonexistent/camvale-fuzz";
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    if (size > 0x10000) return 0;
    if (!fuzzfiles::WriteFile(File(), data, size)) return 0;

    ui::ClearLayoutCache();
    const std::vector<std::string> entries = ui::LayoutEntries("platformlyml:fuzz.xml");
    ui::Ref<ui::Window> host(new ui::Window());
    host->SetSize(240, 160);
    int built = 0;
    for (const std::string& id : entries) {
        if (++built > 3) break;
        // Ids that no reference can name.
        if (id.empty() || id.find('|') != std::string::npos) continue;
        ui::Ref<ui::Element> e = ui::CreateFromLayout("platformlyml:fuzz.xml|" + id, host.get());
        Check(e != nullptr);
        if (e->IsWindowed()) {
            auto* w = static_cast<ui::Window*>(e.get());
            w->SetSize(200, 120);
            w->PaintNow();
            w->Close();
        }
    }
    host->PaintNow();
    host->Close();
    ui::ClearLayoutCache();
    return 0;
}
