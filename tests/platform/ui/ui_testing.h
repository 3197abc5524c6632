/*
 * Gives a test a freshly started toolkit without SDL, at scale 1 and on a manual clock, so that
 * sizes and timed steps come out the same on each run. SetUp and TearDown bracket the test body;
 * the window, lookup and click helpers need the toolkit running and belong between them.
 */
#pragma once
// Shared set-up of the toolkit tests: headless windows on the skin folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/clock.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"

namespace uitest {

inline const std::string kSkin = CAMVALE_SKIN_DIR;

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::SetClock(&clock_);
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o));
        ui::UseSkinFolder(kSkin);
    }
    void TearDown() override {
        ui::Shutdown();
        // Comes after Shutdown: the clock is a member of the fixture and dies with it.
        os::SetClock(nullptr);
    }
    // A headless window with a given size, laid out.
    ui::Ref<ui::Window> MakeWindow(int w = 300, int h = 200) {
        ui::Ref<ui::Window> win(new ui::Window());
        win->SetSize(w, h);
        win->PaintNow();
        return win;
    }
    template <class T = ui::Element>
    T* Find(ui::Element* root, const std::string& name) {
        return dynamic_cast<T*>(root->FindChild(name));
    }
    void Click(ui::Window* w, ui::Element* e) {
        // Paints first so that rect() is current when the centre is taken.
        w->PaintNow();
        gfx::Rect r = e->rect();
        int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
        w->InjectMouseMove(x, y);
        w->InjectMouseButton(1, true, x, y);
        w->InjectMouseButton(1, false, x, y);
    }
    os::ManualClock clock_{1000, 1700000000};
};

}  // namespace uitest
