// Painting order: z-order and child index, opacity (and what it does to
// descendants), own canvases, and the paint messages around each element.
#include "platform/gfx/handles.h"
#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

class Paint : public UiTest {
protected:
    Element* Box(Element* parent, const char* name, gfx::Color c, int x, int y, int w, int h, int z = 0) {
        Element* e = parent->CreateChild("frame", name);
        e->SetPos(x, y);
        e->SetSize(w, h);
        e->SetBackground(c);
        e->SetZOrder(z);
        return e;
    }
    uint32_t Pixel(ui::Window* w, int x, int y) { return w->canvas().bitmap().At(x, y); }
};

TEST_F(Paint, SiblingsPaintFromLargestZOrderDownThenByIndex) {
    struct Case {
        int za, zb, zc;
        std::vector<std::string> order;
        gfx::Color top;  // colour where all three overlap
    } cases[] = {
        {0, 0, 0, {"a", "b", "c"}, 0xFF0000FF},  // equal: index order, the last covers
        {1, 2, 0, {"b", "a", "c"}, 0xFF0000FF},
        {0, 0, 5, {"c", "a", "b"}, 0xFF00FF00},
        {-1, 3, 3, {"b", "c", "a"}, 0xFFFF0000},  // the smallest z-order ends on top
    };
    for (auto& c : cases) {
        auto w = MakeWindow(100, 100);
        Element* a = Box(w.get(), "a", 0xFFFF0000, 0, 0, 60, 60, c.za);
        Box(w.get(), "b", 0xFF00FF00, 20, 20, 60, 60, c.zb);
        Box(w.get(), "c", 0xFF0000FF, 30, 30, 60, 60, c.zc);
        std::vector<std::string> order;
        for (Element* e : ui::PaintOrder(w.get())) order.push_back(e->name());
        EXPECT_EQ(order, c.order);
        w->PaintNow();
        EXPECT_EQ(Pixel(w.get(), 40, 40), c.top) << c.za << c.zb << c.zc;
        // Hit testing agrees with what is seen.
        Element* hit = w->HitTest(40, 40);
        EXPECT_EQ(hit->background(), c.top);
        (void)a;
    }
}

TEST_F(Paint, OpacityBlendsAndZeroHidesTheWholeSubtree) {
    struct Case {
        int opacity;
        bool enabled;
        int wantRed;    // red channel over white, the child fully blue
        bool childPainted;
    } cases[] = {
        {255, true, 0, true},
        {128, true, 127, true},
        {255, false, 127, true},  // disabled: half opacity
        {0, true, 255, false},
    };
    for (auto& c : cases) {
        auto w = MakeWindow(100, 100);
        w->SetBackground(0xFFFFFFFF);
        Element* parent = Box(w.get(), "parent", 0xFF0000FF, 0, 0, 50, 50);
        Element* child = Box(parent, "child", 0xFF0000FF, 10, 10, 20, 20);
        child->SetOpacity(255);
        parent->SetOpacity(c.opacity);
        parent->Enable(c.enabled);
        int childPaints = 0;
        child->AddMessageListener(ui::MakeMessageListener([&](Element* e, ui::Message& m) -> intptr_t {
            if (m.id == ui::MSG_PAINT && e->name() == "child") ++childPaints;
            return 0;
        }));
        w->PaintNow();
        EXPECT_NEAR(static_cast<int>((Pixel(w.get(), 5, 5) >> 16) & 0xFF), c.wantRed, 3) << c.opacity;
        EXPECT_EQ(childPaints > 0, c.childPainted) << c.opacity;
    }
}

TEST_F(Paint, MessagesComeAroundEachElementParentFirst) {
    auto w = MakeWindow(100, 100);
    Element* a = Box(w.get(), "a", 0xFF808080, 0, 0, 50, 50);
    Box(a, "a1", 0xFF404040, 0, 0, 10, 10);
    Box(w.get(), "b", 0xFF808080, 50, 50, 50, 50);
    std::vector<std::string> seen;
    w->AddMessageListener(ui::MakeMessageListener([&](Element* e, ui::Message& m) -> intptr_t {
        if (m.id == ui::MSG_PREPAINT || m.id == ui::MSG_PAINT || m.id == ui::MSG_POSTPAINT) {
            EXPECT_EQ(m.size, 40u);
            EXPECT_EQ(m.rect(), e->rect());
            EXPECT_NE(gfx::GetCanvas(m.canvas), nullptr);
            if (e != w.get()) seen.push_back(std::to_string(m.id) + e->name());
        }
        return 0;
    }));
    w->PaintNow();
    EXPECT_EQ(seen, (std::vector<std::string>{"922a", "901a", "922a1", "901a1", "936a1", "936a", "922b", "901b", "936b"}));
}

TEST_F(Paint, AnOwnCanvasCollectsItsSubtreeAndIsBlendedBack) {
    auto w = MakeWindow(100, 100);
    Element* holder = Box(w.get(), "holder", 0, 20, 20, 40, 40);
    holder->SetOwnCanvas(true);
    Box(holder, "inner", 0xFF00FF00, 10, 10, 10, 10);
    w->PaintNow();
    ASSERT_NE(holder->OwnCanvas(), nullptr);
    EXPECT_EQ(holder->OwnCanvas()->bitmap().At(15, 15), 0xFF00FF00u);  // own coordinates
    EXPECT_EQ(Pixel(w.get(), 35, 35), 0xFF00FF00u);                    // window coordinates
    EXPECT_EQ(Pixel(w.get(), 22, 22), 0xFFFFFFFFu);
}

TEST_F(Paint, HiddenRootPaintsNothing) {
    Ref<Element> root = ui::MakeRef<Element>("frame");
    root->Hide();
    gfx::Canvas c(10, 10);
    EXPECT_FALSE(ui::PaintElementTree(root.get(), c));
}

TEST_F(Paint, ScaleTwoDoublesTheDevicePixels) {
    auto w = MakeWindow(50, 40);
    w->SetScale(2.0f);
    Box(w.get(), "a", 0xFFFF0000, 10, 10, 10, 10);
    w->PaintNow();
    EXPECT_EQ(w->canvas().deviceWidth(), 100);
    EXPECT_EQ(w->canvas().deviceHeight(), 80);
    EXPECT_EQ(Pixel(w.get(), 20, 20), 0xFFFF0000u);
    EXPECT_EQ(Pixel(w.get(), 39, 39), 0xFFFF0000u);
    EXPECT_NE(Pixel(w.get(), 41, 41), 0xFFFF0000u);
}

// An overlay (laid over a picture that changes by itself) is composed on a
// layer once: painting it again, alone or with its window, lays the same layer
// again without painting its subtree, until something in the window changes.
// Composed or laid again, it looks the same as when it was composed.
TEST_F(Paint, AnOverlayIsComposedOnceUntilItsWindowChanges) {
    auto w = MakeWindow(120, 100);
    Element* under = Box(w.get(), "under", 0xFF336699, 0, 0, 120, 100);
    Element* panel = Box(w.get(), "panel", 0xE6FFFFFF, 10, 10, 80, 60);
    Element* label = Box(panel, "label", 0x80000000, 20, 20, 40, 20);
    panel->SetOverlay(true);
    int labelPaints = 0;
    label->AddMessageListener(ui::MakeMessageListener([&](Element*, ui::Message& m) -> intptr_t {
        if (m.id == ui::MSG_PAINT) ++labelPaints;
        return 0;
    }));
    w->PaintNow();
    EXPECT_EQ(labelPaints, 1);
    const gfx::Bitmap first = w->canvas().bitmap();
    // The panel over the picture beneath, and the label over both.
    EXPECT_EQ(Pixel(w.get(), 15, 15), gfx::BlendPixel(0xFF336699, gfx::Premul(0xE6FFFFFF)));
    EXPECT_NE(Pixel(w.get(), 45, 35), Pixel(w.get(), 15, 15));
    // Alone over a new picture (as a video frame paints it), then with the window.
    w->canvas().bitmap().Clear(0xFF336699);
    ASSERT_TRUE(ui::PaintElementTree(panel, w->canvas()));
    EXPECT_EQ(labelPaints, 1);
    w->InvalidateWindow();
    w->PaintNow();
    EXPECT_EQ(labelPaints, 2);  // a change: composed again
    w->PaintNow();
    w->canvas().bitmap().Clear(0xFF336699);
    ui::PaintElementTree(under, w->canvas());
    ui::PaintElementTree(panel, w->canvas());
    EXPECT_EQ(labelPaints, 2);
    int differing = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x) differing += w->canvas().bitmap().At(x, y) != first.At(x, y);
    EXPECT_EQ(differing, 0);
    // A change inside it shows at the next paint of the overlay alone.
    label->SetBackground(0xFF000000);
    ui::PaintElementTree(panel, w->canvas());
    EXPECT_EQ(labelPaints, 3);
    EXPECT_EQ(Pixel(w.get(), 45, 35), 0xFF000000u);
}

}  // namespace
