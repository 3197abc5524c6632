// Dialogs as a person drives them: modal runs on the os message loop, Tab
// order, Enter on the default button and Escape on the cancel button.
#include <thread>

#include "platform/os/thread.h"
#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

class Dialog : public UiTest {
protected:
    // The exit window of the skin, with its buttons ending the modal run.
    Ref<ui::Window> ExitWindow() {
        Ref<Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|ExitAppWnd");
        Ref<ui::Window> w(static_cast<ui::Window*>(e.get()));
        ui::Window* raw = w.get();
        auto end = [raw](int code) {
            return ui::MakeEventListener([raw, code](uint32_t, Element*, ui::Data*) { raw->EndModal(code); });
        };
        w->FindChild("Btn_OK")->AddEventListener(ui::EVT_CLICK, end(ui::IDOK));
        w->FindChild("Btn_Cancel")->AddEventListener(ui::EVT_CLICK, end(7));
        return w;
    }
};

TEST_F(Dialog, ModalRunsUntilEndedAndKeepsTheOwnerOutOfInput) {
    struct Case {
        const char* what;
        std::function<void(ui::Window* dlg, ui::Window* owner)> act;
        int want;
    } cases[] = {
        {"ok button", [this](ui::Window* d, ui::Window*) { Click(d, d->FindChild("Btn_OK")); }, ui::IDOK},
        {"cancel button", [this](ui::Window* d, ui::Window*) { Click(d, d->FindChild("Btn_Cancel")); }, 7},
        {"enter presses the default button", [](ui::Window* d, ui::Window*) { d->InjectKey(ui::KEY_RETURN, 0); }, ui::IDOK},
        {"escape presses the cancel button", [](ui::Window* d, ui::Window*) { d->InjectKey(ui::KEY_ESCAPE, 0); }, 7},
        {"closing ends with cancel", [](ui::Window* d, ui::Window*) { d->RequestClose(); }, ui::IDCANCEL},
    };
    for (auto& c : cases) {
        auto owner = MakeWindow();
        Element* ob = owner->CreateChild("button", "ownerButton");
        ob->SetSize(50, 50);
        int ownerClicks = 0;
        ob->AddEventListener(ui::EVT_CLICK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data*) { ++ownerClicks; }));
        auto dlg = ExitWindow();
        bool ran = false;
        ui::Window* d = dlg.get();
        ui::Window* o = owner.get();
        ui::PostTask([&, d, o] {
            ran = true;
            EXPECT_TRUE(d->InModal());
            Click(o, o->FindChild("ownerButton"));  // refused while the dialog runs
            c.act(d, o);
        });
        int r = dlg->DoModal(owner.get());
        EXPECT_TRUE(ran) << c.what;
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_EQ(ownerClicks, 0) << c.what;
        EXPECT_FALSE(dlg->InModal());
        Click(owner.get(), ob);
        EXPECT_EQ(ownerClicks, 1) << c.what;
        if (dlg->IsAlive()) dlg->Close();
        owner->Close();
    }
}

TEST_F(Dialog, TimersFireInsideAModalRunOnTheManualClock) {
    auto dlg = ExitWindow();
    ui::Window* d = dlg.get();
    int fired = 0;
    ui::SetTimer(500, [&] {
        ++fired;
        d->EndModal(42);
    }, false);
    ui::PostTask([this] { clock_.Advance(499); });
    ui::PostTask([] {});
    ui::PostTask([this] { clock_.Advance(1); });
    EXPECT_EQ(dlg->DoModal(), 42);
    EXPECT_EQ(fired, 1);
}

TEST_F(Dialog, QuitInsideAModalRunEndsItAndReachesTheOuterLoop) {
    auto dlg = ExitWindow();
    ui::PostTask([] { os::PostQuitMessage(3); });
    dlg->DoModal();
    os::WindowMessage m;
    ASSERT_TRUE(os::PeekMessage(m));
    EXPECT_EQ(m.message, static_cast<uint32_t>(os::WM_QUIT));
}

// A termination request from another thread (the signal thread) ends a
// modal run, nested ones included, leaves its message for the outer loop,
// and no later modal run starts.
TEST_F(Dialog, ATerminationRequestEndsEveryModalRunAndReachesTheOuterLoop) {
    auto outer = ExitWindow();
    auto inner = ExitWindow();
    const uint32_t self = os::CurrentThreadId();
    int innerResult = -1;
    std::thread signal;
    // The request comes while the inner run waits; the inner run ends, and
    // the outer one with it.
    ui::PostTask([&] {
        signal = std::thread([self] { EXPECT_TRUE(os::RequestTermination(self)); });
        innerResult = inner->DoModal(outer.get());
    });
    EXPECT_EQ(outer->DoModal(), ui::IDCANCEL);
    signal.join();
    EXPECT_EQ(innerResult, ui::IDCANCEL);
    EXPECT_TRUE(os::TerminationRequested());
    auto later = ExitWindow();
    EXPECT_EQ(later->DoModal(), ui::IDCANCEL);
    EXPECT_FALSE(later->IsWindowShown());
    // The request waits for the outer loop, once.
    int seen = 0;
    os::WindowMessage m;
    while (os::PeekMessage(m))
        if (m.hwnd == 0 && m.message == os::WM_TERMINATE) ++seen;
        else os::DispatchMessage(m);
    EXPECT_EQ(seen, 1);
    os::ResetTerminationForTests();
}

TEST_F(Dialog, TabWalksFocusableElementsInTabOrder) {
    Ref<Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|LoginWnd");
    auto* w = static_cast<ui::Window*>(e.get());
    w->PaintNow();
    std::vector<std::string> order;
    for (int i = 0; i < 7; ++i) {
        w->InjectKey(ui::KEY_TAB, 0);
        order.push_back(w->focused() ? w->focused()->name() : "-");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"YloNumber", "YloPassword", "ShowPassword", "RememberPwd", "AutoLogin",
                                               "Login", "YloNumber"}));  // links and window buttons take no focus
    w->InjectKey(ui::KEY_TAB, ui::KEYMOD_SHIFT);
    EXPECT_EQ(w->focused()->name(), "Login");
    // Hidden and disabled elements are skipped.
    w->FindChild("ShowPassword")->Hide();
    w->FindChild("RememberPwd")->Enable(false);
    w->FindChild("YloNumber")->SetFocus();
    w->InjectKey(ui::KEY_TAB, 0);
    w->InjectKey(ui::KEY_TAB, 0);
    EXPECT_EQ(w->focused()->name(), "AutoLogin");
}

TEST_F(Dialog, EnterAndSpaceOnAFocusedButtonClickIt) {
    auto w = MakeWindow();
    Element* a = w->CreateChild("button", "a");
    Element* b = w->CreateChild("button", "b");
    b->EnsureData()->SetBool("default", true);
    std::vector<std::string> clicks;
    auto l = ui::MakeEventListener([&](uint32_t, Element* e, ui::Data*) { clicks.push_back(e->name()); });
    a->AddEventListener(ui::EVT_CLICK, l);
    b->AddEventListener(ui::EVT_CLICK, l);
    w->InjectKey(ui::KEY_RETURN, 0);  // nothing focused: the default button
    a->SetFocus();
    w->InjectKey(ui::KEY_RETURN, 0);
    w->InjectKey(ui::KEY_SPACE, 0);
    EXPECT_EQ(clicks, (std::vector<std::string>{"b", "a", "a"}));
}

TEST_F(Dialog, AnEditKeeperOfEnterStopsTheDefaultButton) {
    auto w = MakeWindow();
    auto* edit = w->CreateChild("edit", "e");
    Element* ok = w->CreateChild("button", "ok");
    ok->EnsureData()->SetBool("default", true);
    int okClicks = 0, keys = 0;
    ok->AddEventListener(ui::EVT_CLICK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data*) { ++okClicks; }));
    bool take = true;
    edit->AddEventListener(ui::EVT_EDIT_KEY, ui::MakeEventListener([&](uint32_t, Element*, ui::Data* d) {
        ++keys;
        EXPECT_EQ(d->Int("nKey"), ui::KEY_RETURN);
        d->SetBool("handle", take);
    }));
    edit->SetFocus();
    w->InjectKey(ui::KEY_RETURN, 0);
    take = false;
    w->InjectKey(ui::KEY_RETURN, 0);
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(okClicks, 1);
}

// Enter on a focused check box is the window's (its default button); Space
// toggles the box.
TEST_F(Dialog, EnterOnAFocusedCheckBoxPressesTheDefaultButtonAndSpaceTogglesIt) {
    auto w = MakeWindow();
    auto* check = static_cast<ui::CheckButton*>(w->CreateChild("check", "AutoLogin"));
    Element* ok = w->CreateChild("button", "Login");
    ok->EnsureData()->SetBool("default", true);
    int okClicks = 0;
    ok->AddEventListener(ui::EVT_CLICK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data*) { ++okClicks; }));
    check->SetFocus();
    w->InjectKey(ui::KEY_RETURN, 0);
    EXPECT_EQ(okClicks, 1);
    EXPECT_FALSE(check->checked());
    w->InjectKey(ui::KEY_SPACE, 0);
    EXPECT_TRUE(check->checked());
    EXPECT_EQ(okClicks, 1);
}

// The arrows move the selection of a radio group, and the focus with it,
// round from the last button to the first and back.
TEST_F(Dialog, ArrowsMoveTheSelectionAndTheFocusAmongRadioButtons) {
    auto w = MakeWindow();
    auto* group = static_cast<ui::RadioGroup*>(w->CreateChild("radiogroup", "group"));
    for (const char* name : {"a", "b", "c"}) group->CreateChild("radio", name);
    group->Select("a");
    int changes = 0;
    group->AddEventListener(ui::EVT_CHECK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data*) { ++changes; }));
    group->FindChild("a")->SetFocus();
    const struct {
        uint32_t key;
        const char* want;
    } steps[] = {{ui::KEY_DOWN, "b"}, {ui::KEY_RIGHT, "c"}, {ui::KEY_DOWN, "a"}, {ui::KEY_UP, "c"}, {ui::KEY_LEFT, "b"}};
    for (const auto& s : steps) {
        w->InjectKey(s.key, 0);
        EXPECT_EQ(group->SelectedName(), s.want);
        ASSERT_NE(w->focused(), nullptr);
        EXPECT_EQ(w->focused()->name(), s.want);
    }
    EXPECT_EQ(changes, 5);
}

// A check box or radio button drawn by the toolkit shows that it has the
// focus: a frame round it that is not there without the focus.
TEST_F(Dialog, AFocusedCheckBoxOrRadioButtonShowsAFocusMark) {
    for (const char* kind : {"check", "radio"}) {
        SCOPED_TRACE(kind);
        auto w = MakeWindow();
        Element* box = w->CreateChild(kind, "box");
        box->SetPos(20, 20);
        box->SetSize(120, 24);
        box->SetText(u"Auto sign-in");
        Element* other = w->CreateChild("button", "other");
        other->SetPos(20, 80);
        other->SetSize(80, 24);
        other->SetFocus();
        w->PaintNow();
        const uint32_t without = w->canvas().bitmap().At(80, 20);
        box->SetFocus();
        w->PaintNow();
        const uint32_t with = w->canvas().bitmap().At(80, 20);
        EXPECT_NE(with, without) << std::hex << with;
    }
}

}  // namespace
