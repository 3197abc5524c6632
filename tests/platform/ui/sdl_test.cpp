// The SDL back end (offscreen video driver): events pushed into SDL's queue
// reach the elements through the os message loop's wait hook, the input
// method's text reaches an edit, and the screen window shows the canvas.
#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "platform/gfx/handles.h"
#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

class Sdl : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        os::SetClock(&clock_);
        ui::InitOptions o;
        o.useSdl = true;
        o.scale = 1.0f;
        if (!ui::Init(o)) {
            ui::Shutdown();
            os::SetClock(nullptr);
            GTEST_SKIP() << "no SDL video driver: " << SDL_GetError();
        }
        ui::UseSkinFolder(kSkin);
        Ref<Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|RemarkWnd");
        win_ = Ref<ui::Window>(static_cast<ui::Window*>(e.get()));
        win_->ShowWindow(true);
        ASSERT_NE(win_->native(), nullptr);
        sdlId_ = SDL_GetWindowID(static_cast<SDL_Window*>(win_->native()));
    }
    void TearDown() override {
        if (win_ && win_->IsAlive()) win_->Close();
        win_ = nullptr;
        ui::Shutdown();
        os::SetClock(nullptr);
    }
    // Lets the toolkit take SDL's events the way the UI thread does.
    void Pump() {
        for (int i = 0; i < 3; ++i) ui::Pump();
    }
    void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
    void PushClick(int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = sdlId_;
        e.motion.x = x;
        e.motion.y = y;
        Push(e);
        for (Uint32 t : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
            SDL_Event b{};
            b.type = t;
            b.button.windowID = sdlId_;
            b.button.button = SDL_BUTTON_LEFT;
            b.button.state = t == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            b.button.clicks = 1;
            b.button.x = x;
            b.button.y = y;
            Push(b);
        }
    }
    os::ManualClock clock_{1000, 1700000000};
    Ref<ui::Window> win_;
    Uint32 sdlId_ = 0;
};

TEST_F(Sdl, InputMethodTextReachesTheFocusedEdit) {
    auto* edit = static_cast<ui::Edit*>(win_->FindChild("RemarkName"));
    edit->SetFocus();
    EXPECT_TRUE(SDL_IsTextInputActive());
    SDL_Event ed{};
    ed.type = SDL_TEXTEDITING;
    ed.edit.windowID = sdlId_;
    std::strcpy(ed.edit.text, "bei zhu");
    ed.edit.start = 7;
    Push(ed);
    Pump();
    EXPECT_EQ(edit->composition(), u"bei zhu");
    EXPECT_EQ(edit->text(), u"");
    SDL_Event in{};
    in.type = SDL_TEXTINPUT;
    in.text.windowID = sdlId_;
    std::strcpy(in.text.text, "备注");
    Push(in);
    Pump();
    EXPECT_EQ(edit->text(), u"备注");
    EXPECT_TRUE(edit->composition().empty());
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = sdlId_;
    key.key.keysym.sym = SDLK_BACKSPACE;
    Push(key);
    Pump();
    EXPECT_EQ(edit->text(), u"备");
}

TEST_F(Sdl, PushedMouseEventsClickButtonsThroughTheMessageLoop) {
    Element* ok = win_->FindChild("BtnOK");
    int clicks = 0;
    ok->AddEventListener(ui::EVT_CLICK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data*) {
        ++clicks;
        os::PostQuitMessage(0);
    }));
    win_->PaintNow();
    PushClick((ok->rect().l + ok->rect().r) / 2, (ok->rect().t + ok->rect().b) / 2);
    // The loop waits in the toolkit's hook, which feeds it SDL's events.
    EXPECT_EQ(os::RunMessageLoop(), 0);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Sdl, ClosingTheScreenWindowOffersTheCloseEvent) {
    int offered = 0;
    win_->AddEventListener(ui::EVT_CLOSE, ui::MakeEventListener([&](uint32_t, Element*, ui::Data* d) {
        ++offered;
        d->SetBool("bCancelClose", true);
    }));
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = sdlId_;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    Push(e);
    Pump();
    EXPECT_EQ(offered, 1);
    EXPECT_TRUE(win_->IsAlive());
}

TEST_F(Sdl, TheScreenWindowShowsTheCanvas) {
    win_->FindChild("NickName")->SetText(u"Alice 爱丽丝");
    win_->PaintNow();
    SDL_Surface* s = SDL_GetWindowSurface(static_cast<SDL_Window*>(win_->native()));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->w, win_->canvas().deviceWidth());
    Element* ok = win_->FindChild("BtnOK");
    int x = ok->rect().l + 3, y = ok->rect().t + ok->rect().h() / 2;
    SDL_LockSurface(s);
    uint32_t screen = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch)[x];
    SDL_UnlockSurface(s);
    EXPECT_EQ(screen & 0xFFFFFF, win_->canvas().bitmap().At(x, y) & 0xFFFFFF);
    EXPECT_EQ(screen & 0xFFFFFF, 0x2F80EDu);  // the primary button's blue
}

// An area drawn straight onto the screen (as a video frame is) shows there
// at once; a later present from the window's picture over it does not take
// the screen back to the picture before (here an element whose paint
// follows a value changed without asking for a paint, as a stream's latest
// frame does).
TEST_F(Sdl, AnAreaDrawnOntoTheScreenIsNotTakenBackByAPresent) {
    Element* target = win_->FindChild("BtnOK");
    ASSERT_NE(target, nullptr);
    uint32_t colour = 0xFF00AA00u;
    Ref<ui::MessageListener> paint = ui::MakeMessageListener([&](Element* e, ui::Message& m) -> intptr_t {
        if (m.id != ui::MSG_PAINT) return 0;
        if (gfx::Canvas* c = gfx::GetCanvas(m.canvas)) c->FillRect(e->rect(), colour);
        return 1;
    });
    target->AddMessageListener(paint);
    win_->PaintNow();
    SDL_Surface* s = SDL_GetWindowSurface(static_cast<SDL_Window*>(win_->native()));
    ASSERT_NE(s, nullptr);
    const gfx::Rect r = target->rect();
    const int x = r.l + r.w() / 2, y = r.t + r.h() / 2;
    auto screen = [&] {
        SDL_LockSurface(s);
        const uint32_t v = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + y * s->pitch)[x];
        SDL_UnlockSurface(s);
        return v & 0xFFFFFFu;
    };
    EXPECT_EQ(screen(), 0x00AA00u);
    colour = 0xFFCC0000u;
    EXPECT_TRUE(win_->PaintArea(win_->canvas().ToDevice(r), [&](gfx::Canvas& c) { return ui::PaintElementTree(target, c); }));
    EXPECT_EQ(screen(), 0xCC0000u);
    // The picture copied to the screen again, over the area and beside it.
    const gfx::Rect over{r.l - 4, r.t - 4, r.r, r.b};
    win_->Present(&over);
    EXPECT_EQ(screen(), 0xCC0000u);
    EXPECT_EQ(win_->canvas().bitmap().At(x, y) & 0xFFFFFFu, 0xCC0000u);
    // Beside the area the window's picture is what it was.
    const gfx::Rect away{0, 0, 4, 4};
    win_->Present(&away);
    EXPECT_EQ(screen(), 0xCC0000u);
    target->RemoveMessageListener(paint.get());
}

}  // namespace
