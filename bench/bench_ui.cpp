// Painting the main window at 1280 x 800, and a 640 x 480 BGRA video frame
// copied into a texture and fitted into a video element.
// Goals: a full main-window paint under 8 ms, a video frame under 2 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/gfx/handles.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"

namespace {

// Builds the main window from its layout without SDL and times two kinds of drawing into its
// canvas: a repaint of the whole window, and a video frame uploaded to a texture and drawn over
// one area. MainWindow prepares the window for both, with a contact list of 200 rows that takes
// its content from Rows. Rows creates a row's three children on kCreateRow and finds them again by
// name on other events to fill them. The list keeps using the Rows object, so each benchmark
// declares it before the window and it is destroyed after it.
struct Rows : ui::ListView::DataSink {
    int UserDataEvent(int kind, int row, int, ui::Element* frame) override {
        if (kind == ui::ListView::kCreateRow) {
            ui::Element* head = frame->CreateChild("image", "Head");
            head->SetPos(11, 11);
            head->SetSize(40, 40);
            ui::Element* name = frame->CreateChild("text", "NickName");
            name->SetPos(62, 12);
            name->SetSize(150, 20);
            ui::Element* time = frame->CreateChild("text", "CallTime");
            time->SetPos(62, 34);
            time->SetSize(150, 18);
            time->SetTextColor(0xFF868584);
        } else {
            // The picture number cycles through 1 to 6: row 5 gets 6.png and row 6 gets 1.png
            // again.
            frame->FindChild("Head")->SetImage("theme:Head\\" + std::to_string(row % 6 + 1) + ".png");
            frame->FindChild("NickName")->SetText(u"联系人 Contact " + gfx::Utf8ToUtf16(std::to_string(row)));
            frame->FindChild("CallTime")->SetText(u"今天12:30");
        }
        return 0;
    }
};

struct Setup {
    Setup() {
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ui::Init(o);
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
    }
};

ui::Ref<ui::Window> MainWindow(Rows& rows) {
    // A function-local static, so the toolkit is initialised once, on the first call, however many
    // benchmarks and argument sets build a window.
    static Setup setup;
    ui::Ref<ui::Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|MainWnd");
    // The cast is unchecked: the layout entry must have a window as its root.
    ui::Ref<ui::Window> w(static_cast<ui::Window*>(e.get()));
    w->SetSize(1280, 800);
    w->FindChild("LocalVideoRegion")->SetSize(1262, 751);
    w->FindChild("ContactList")->SetSize(230, 600);
    w->FindChild("ToolBarFrame")->SetPos(10, 690);
    w->FindChild("NickName")->SetText(u"Alice 爱丽丝");
    w->FindChild("Account")->SetText(u"10001");
    auto* tabs = dynamic_cast<ui::TabCtrl*>(w->FindChild("TabCtrl"));
    tabs->SetPageContainer(w->FindChild("TabPageContainer"));
    // Captures rows by reference, so the caller's object must still exist whenever the factory
    // runs. It is installed before SelectTab picks the contact page.
    tabs->SetPageFactory([&rows](ui::TabCtrl*, const std::string&, ui::Element* page) {
        auto* list = static_cast<ui::ListView*>(page->CreateChild("listview", "list"));
        list->SetRowHeight(62);
        list->SetRowLayout("platformlyml:Camvale.xml|ContactNodeCtrlFrame", 222, "ContactList");
        list->SetSink(&rows);
        list->SetRowCount(200);
        return true;
    });
    tabs->SelectTab("TB_Contact", false);
    w->FindChild("LocalCameraWarnRichStatic")
        ->SetText(u"The camera is off. <link label=\"link\" config=\"RSLinkTextHandNode\">Try again</link>");
    // This first paint takes place before the callers' timed loops, which keeps its one-off costs
    // out of their figures.
    w->PaintNow();
    return w;
}

void BM_PaintMainWindow1280x800(benchmark::State& state) {
    Rows rows;
    auto w = MainWindow(rows);
    for (auto _ : state) {
        w->InvalidateWindow();
        w->PaintNow();
        benchmark::DoNotOptimize(w->canvas().bitmap().data());
    }
    state.SetLabel("goal < 8 ms");
}
BENCHMARK(BM_PaintMainWindow1280x800)->Unit(benchmark::kMillisecond);

// One frame: copy into the stream's texture, then draw it over the element
// grown to cover it (the renderer's paint with draw mode 2).
void BM_VideoFrame640x480(benchmark::State& state) {
    Rows rows;
    auto w = MainWindow(rows);
    const int ew = static_cast<int>(state.range(0)), eh = static_cast<int>(state.range(1));
    std::vector<uint32_t> frame(640 * 480);
    // Multiplying the index spreads varied colours over the frame, and the OR forces the alpha
    // byte to 0xFF, so every pixel is opaque.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    gfx::TextureHandle tex = gfx::CreateTexture(640, 480);
    gfx::CanvasHandle canvas = gfx::RegisterCanvas(&w->canvas());
    // Cover fit: the smallest size of the frame's aspect that covers the element.
    int fw = ew, fh = eh;
    // Cross-multiplying compares the aspects without division. 480 x 360 matches 4:3 and stays as
    // it is; for 1262 x 751, 605760 exceeds 480640, so fh becomes (946 + 1) & ~1 = 946, an even
    // height.
    if (ew * 480 < eh * 640) fw = ((eh * 640) / 480 + 1) & ~1;
    else if (ew * 480 > eh * 640) fh = ((ew * 480) / 640 + 1) & ~1;
    // Centres the enlarged frame on the element at (9, 40), half the excess on each side: for 1262
    // x 751 the top is 40 - 195 / 2 = -57.
    gfx::Rect dst = gfx::Rect::XYWH(9 - (fw - ew) / 2, 40 - (fh - eh) / 2, fw, fh);
    for (auto _ : state) {
        gfx::TextureLockInfo info;
        gfx::LockTextureBits(tex, &info, 0);
        // One copy of 640 * 480 * 4 = 1228800 bytes, which relies on the texture's rows following
        // each other without padding.
        std::memcpy(info.bits, frame.data(), frame.size() * 4);
        gfx::UnlockTextureBits(tex, 0);
        gfx::Canvas* c = gfx::GetCanvas(canvas);
        // dst can be larger than the element, so drawing is clipped to the element's area; the old
        // clip is put back below so that it does not carry over into the next iteration.
        gfx::Rect old = c->ClipTo(gfx::Rect::XYWH(9, 40, ew, eh));
        gfx::DrawTexture(canvas, dst, tex, 2);
        c->SetClip(old);
        benchmark::DoNotOptimize(c->bitmap().data());
    }
    // The handle was registered on the window's own canvas, so it is given up while w still
    // exists.
    gfx::UnregisterCanvas(canvas);
    gfx::DeleteTexture(tex);
    state.SetLabel("goal < 2 ms");
}
BENCHMARK(BM_VideoFrame640x480)->Args({480, 360})->Args({640, 480})->Args({1262, 751})->Unit(benchmark::kMicrosecond);

}  // namespace
