// Tooltips: shown after the pointer rests on an element for the hover delay
// (the program's clock), below the pointer, and taken down by leaving, a
// click or a key; the layouts' title-bar buttons carry theirs.
#include "platform/ui/tooltip.h"

#include "tests/platform/ui/ui_testing.h"

namespace {

// Drives the pointer and a hand-moved clock over one window with one button, then asks the toolkit
// which tip is showing. Hover places the pointer in window coordinates, and Wait moves the clock
// and lets the toolkit act on it, so no test sleeps in real time. The order matters: the delay is
// counted from the hover, so a Wait must follow it before a tip can appear.
class ToolTip : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        win_ = MakeWindow(300, 200);
        win_->MoveTo(100, 50);
        win_->ShowWindow(true);
        btn_ = win_->CreateChild("button", "Btn");
        // The button covers x 20 to 100 and y 20 to 50. The tests' point (40, 30) is therefore on
        // it, and (200, 150) is on the bare window.
        btn_->SetPos(20, 20);
        btn_->SetSize(80, 30);
        ui::SetToolTip(btn_, u"Minimize");
        // The paint gives the new button its place, so that the pointer moves of the tests can
        // find it.
        win_->PaintNow();
    }
    // Moving the clock only makes timers due; the pump gives the toolkit its turn to run them.
    void Wait(uint32_t ms) {
        clock_.Advance(ms);
        ui::Pump();
    }
    void Hover(int x, int y) { win_->InjectMouseMove(x, y); }
    void HoverAndShow() {
        Hover(40, 30);
        Wait(ui::kToolTipDelayMs);
        // A failed ASSERT leaves only this helper, and the calling test carries on after it.
        ASSERT_NE(ui::ShownToolTip(), nullptr);
    }
    ui::Ref<ui::Window> win_;
    ui::Element* btn_ = nullptr;
};

TEST_F(ToolTip, ShowsOnlyOnceThePointerRestedForTheDelay) {
    Hover(40, 30);
    Wait(ui::kToolTipDelayMs - 1);
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
    // Moving on the same element does not start the wait again.
    Hover(45, 32);
    // This completes the delay counted from the first hover. Had the second move restarted it, all
    // but one millisecond would still remain and no tip would show.
    Wait(1);
    ui::Window* tip = ui::ShownToolTip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(ui::ShownToolTipText(), u"Minimize");
    EXPECT_TRUE(tip->IsWindowShown());
    // Below the pointer where it came to rest, in screen pixels.
    EXPECT_EQ(tip->screenX(), 100 + 45);
    // The last move counts, not the one that began the wait: (45, 32) in a window at (100, 50)
    // puts the tip at (145, 102), 20 pixels below the pointer.
    EXPECT_EQ(tip->screenY(), 50 + 32 + 20);
    EXPECT_GT(tip->width(), 20);
    // The tip's window draws its text.
    ui::Element* text = tip->FindChild("ToolTipText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), u"Minimize");
    // It goes by itself after a while.
    Wait(ui::kToolTipShowMs);
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
}

TEST_F(ToolTip, LeavingClickingOrAKeyTakesItDown) {
    struct Case {
        const char* what;
        std::function<void(ui::Window*)> act;
        // True where the pointer is still on the button after the action. The tip must then stay
        // away, however long the pointer rests, until it has left and come back.
        bool staysDownOnTheElement;
    };
    const Case cases[] = {
        {"leave to the window", [](ui::Window* w) { w->InjectMouseMove(200, 150); }, false},
        {"leave the window", [](ui::Window* w) { w->InjectMouseMove(-1, -1); }, false},
        {"click", [](ui::Window* w) { w->InjectMouseButton(1, true, 40, 30); w->InjectMouseButton(1, false, 40, 30); }, true},
        {"right button", [](ui::Window* w) { w->InjectMouseButton(3, true, 40, 30); }, true},
        {"key", [](ui::Window* w) { w->InjectKey('A', 0, true); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HoverAndShow();
        c.act(win_.get());
        EXPECT_EQ(ui::ShownToolTip(), nullptr);
        EXPECT_EQ(ui::ShownToolTipText(), u"");
        if (c.staysDownOnTheElement) {
            Hover(42, 31);
            Wait(ui::kToolTipDelayMs * 4);
            EXPECT_EQ(ui::ShownToolTip(), nullptr);
        }
        // Leaving and coming back shows it again after the delay.
        Hover(200, 150);
        Wait(ui::kToolTipDelayMs * 4);
        EXPECT_EQ(ui::ShownToolTip(), nullptr);
        Hover(40, 30);
        Wait(ui::kToolTipDelayMs - 1);
        EXPECT_EQ(ui::ShownToolTip(), nullptr);
        Wait(1);
        EXPECT_EQ(ui::ShownToolTipText(), u"Minimize");
        // Ends the round with the pointer off the button, so that the next HoverAndShow is a new
        // entry with a full delay.
        Hover(200, 150);
    }
}

TEST_F(ToolTip, APointerThatLeavesBeforeTheDelayShowsNothing) {
    Hover(40, 30);
    Wait(ui::kToolTipDelayMs / 2);
    Hover(200, 150);
    Wait(ui::kToolTipDelayMs * 4);
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
    // Hiding or destroying the element under a waiting tip cancels it.
    Hover(40, 30);
    btn_->Hide();
    Wait(ui::kToolTipDelayMs * 4);
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
    btn_->Show();
    win_->PaintNow();
    // The pointer returns to the very point where it was when the button was hidden, and this must
    // still count as a new hover.
    HoverAndShow();
    win_->ShowWindow(false);
    // No Wait comes before this check: hiding the window takes the tip down at once.
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
}

TEST_F(ToolTip, AChildShowsItsParentsTipAndAnElementWithoutOneShowsNone) {
    ui::Element* inner = btn_->CreateChild("frame", "Inner");
    // Positions are relative to the parent, so the inner frame covers 25 to 45 on both axes of the
    // window, and (30, 30) falls inside it.
    inner->SetPos(5, 5);
    inner->SetSize(20, 20);
    ui::Element* plain = win_->CreateChild("button", "Plain");
    plain->SetPos(150, 20);
    plain->SetSize(80, 30);
    win_->RequestLayout();
    win_->PaintNow();
    Hover(30, 30);
    // Makes sure that the child is what the pointer hit. Otherwise the button's own tip would
    // satisfy the check below without any search through parents.
    ASSERT_EQ(win_->hoverElement(), inner);
    Wait(ui::kToolTipDelayMs);
    EXPECT_EQ(ui::ShownToolTipText(), u"Minimize");
    Hover(160, 30);
    ASSERT_EQ(win_->hoverElement(), plain);
    // Checked before any waiting, so the move to the other button must itself take the old tip
    // down.
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
    Wait(ui::kToolTipDelayMs * 4);
    EXPECT_EQ(ui::ShownToolTip(), nullptr);
}

// The title-bar buttons of the layouts name their tips; hovering one shows it.
TEST_F(ToolTip, TheLayoutsTitleBarButtonsShowTheirTips) {
    struct Case {
        const char* layout;
        const char* button;
        const char* key;
    };
    const Case cases[] = {
        {"platformlyml:Camvale.xml|MainWnd", "Minimize", "MinimizeWindow"},
        {"platformlyml:Camvale.xml|MainWnd", "Close", "CloseWindow"},
        {"platformlyml:Camvale.xml|MainWnd", "Setting", "Menu_Setting"},
        {"platformlyml:Camvale.xml|LoginWnd", "minimize", "MinimizeWindow"},
        {"platformlyml:Camvale.xml|LoginWnd", "close", "CloseWindow"},
        {"platformlyml:Camvale.xml|BsSettingWnd", "SetwndClose", "CloseWindow"},
        {"platformlyml:Camvale.xml|AboutDlg", "AboutDlgClose", "CloseWindow"},
        {"platformlyml:Camvale.xml|ExitAppWnd", "ExitwndClose", "CloseWindow"},
        {"platformlyml:DeleteLoginAccountFrame.xml|DeleteAccount_Wnd", "DelAccountWndClose", "CloseWindow"},
        {"platformlyml:ReconnectTip.xml|ReconnectTip", "CloseBtn", "CloseWindow"},
    };
    win_->ShowWindow(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.button);
        ui::Ref<ui::Element> e = ui::CreateFromLayout(c.layout);
        auto* w = dynamic_cast<ui::Window*>(e.get());
        ASSERT_NE(w, nullptr);
        w->ShowWindow(true);
        ui::Element* b = w->FindChild(c.button);
        ASSERT_NE(b, nullptr);
        const std::u16string want = ui::LoadString(c.key);
        // A missing text would be empty and would equal the tip of a button that has none, so the
        // comparison below would prove nothing.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(ui::ToolTipOf(b), want);
        gfx::Rect r = b->rect();
        w->InjectMouseMove((r.l + r.r) / 2, (r.t + r.b) / 2);
        // Fails if another element lies over the button's centre and takes the hover.
        ASSERT_EQ(w->hoverElement(), b);
        Wait(ui::kToolTipDelayMs);
        EXPECT_EQ(ui::ShownToolTipText(), want);
        w->Close();
        // Closing the window takes its tip down too, so the next row starts with none showing.
        EXPECT_EQ(ui::ShownToolTip(), nullptr);
    }
}

}  // namespace
