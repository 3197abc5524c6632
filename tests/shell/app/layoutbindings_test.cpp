// Every clickable element of the program's windows is bound to a handler once
// the window is built, or is named below with the reason it needs none: a
// control that ships unwired fails here with its window and element names.
// Each window is opened the way the program opens it and walked while shown;
// a window of the layouts that no case opens fails too.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_testing.h"
#include "platform/baselib/network.h"
#include "platform/ui/widgets.h"
#include "shell/services/ReconnectMgr.h"

namespace {

using apptest::MainWndTest;

// "<window>|<element>": clickable elements that need no click handler.
const std::set<std::string> kDecorative = {
    // The call view binds its hang-up button each time a call starts.
    "MainWnd|Hangup",
};

// "<window>|<element>": check boxes and radio buttons whose state is read
// when the window's choice is applied, not on each change.
const std::set<std::string> kReadOnApply = {
    "BsSettingWnd|AutoStart", "BsSettingWnd|AutoLogin",   // read by "SettingSure"
    "ExitAppWnd|Minsize_NoExit", "ExitAppWnd|ExitApp", "ExitAppWnd|NoRemind",  // read by "Btn_OK"
    "DeleteAccount_Wnd|RBDelAccount", "DeleteAccount_Wnd|RBDelAccountAllMsg",  // read by "Btn_OK"
};

// Windows whose own listener takes the clicks of their items: the menu
// chooses the item whose name is its command number.
const std::set<std::string> kItemsChosenByWindow = {"ShellMenu"};

// The windows of skin/layouts that the cases below open.
const std::set<std::string> kWalked = {
    "LoginWnd",  "MainWnd",     "ShellMenu",    "RemarkWnd",     "BsSettingWnd",      "AboutDlg",
    "MsgBoxEx",  "ExitAppWnd",  "AudioTestWnd", "PwdErrWnd",     "ValidateWnd",       "DeleteAccount_Wnd",
    "RunningTipWnd", "ReconnectTip",
};

// Clickable: buttons, links, check boxes, radio and tab buttons. A check box
// counts as bound when its changes are, a tab button when its tab control
// reports changes.
void Unbound(ui::Element* e, const std::string& window, std::vector<std::string>& out) {
    if (!e) return;
    if (auto* b = dynamic_cast<ui::Button*>(e)) {
        bool bound = e->HasEventListener(ui::EVT_CLICK) || e->HasEventListener(ui::EVT_LINK);
        if (dynamic_cast<ui::CheckButton*>(e))
            bound = bound || e->HasEventListener(ui::EVT_CHECK) || e->HasEventListener(ui::EVT_CHECKFACE);
        if (dynamic_cast<ui::TabButton*>(e))
            for (ui::Element* p = e->parent(); p && !bound; p = p->parent())
                if (dynamic_cast<ui::TabCtrl*>(p)) bound = p->HasEventListener(ui::EVT_TAB_CHANGED);
        const std::string key = window + "|" + b->name();
        if (kItemsChosenByWindow.count(window) && !b->name().empty() &&
            b->name().find_first_not_of("0123456789") == std::string::npos)
            bound = true;
        if (!bound && !kDecorative.count(key) && !kReadOnApply.count(key)) out.push_back(key);
    }
    for (size_t i = 0; i < e->ChildCount(); ++i) Unbound(e->ChildAt(i), window, out);
}

class LayoutBindings : public MainWndTest {
protected:
    void Walk(ui::Window* w) {
        ASSERT_NE(w, nullptr);
        walked.push_back(w->name());
        Unbound(w, w->name(), unbound);
    }
    // When the modal window comes: walked, then closed by the element.
    void WalkWhenModal(const std::string& name, const char* close) {
        WhenModal(name, [this, close](ui::Window* w) {
            Walk(w);
            Click(w, w->FindChild(close));
        });
    }
    void SignedIn() {
        engine.AddUser(10002, u"bob", u"Bobby", 10);
        Start();
        Walk(wnd->GetLoginWindow());
        SignInOk();
        main = wnd->GetMainWindow();
        ASSERT_NE(main, nullptr);
        main->PaintNow();
        Walk(main);
    }

    ui::Window* main = nullptr;
    std::vector<std::string> walked, unbound;
};

TEST_F(LayoutBindings, EveryWindowOfTheLayoutsIsWalked) {
    std::set<std::string> ids;
    for (const char* file : {"Camvale.xml", "DeleteLoginAccountFrame.xml", "MsgBoxEx.xml", "ReconnectTip.xml"}) {
        std::ifstream f(apptest::kSkin + "/layouts/" + file);
        ASSERT_TRUE(f) << file;
        std::stringstream text;
        text << f.rdbuf();
        const std::string s = text.str();
        static const std::regex kWindow("<window id=\"([^\"]+)\"");
        for (std::sregex_iterator it(s.begin(), s.end(), kWindow), end; it != end; ++it) ids.insert((*it)[1]);
    }
    EXPECT_EQ(ids, kWalked);
}

// The main window and what it opens: the contact menu and the remark window,
// the settings window with the About box and its message boxes, the exit
// window and the audio test.
TEST_F(LayoutBindings, TheMainWindowAndTheWindowsItOpens) {
    SignedIn();
    // The contact menu, then its remark entry.
    WhenModal("ShellMenu", [&](ui::Window* m) {
        Walk(m);
        Click(m, m->FindChild("104"));
    });
    WalkWhenModal("RemarkWnd", "RemarkWndClose");
    // The contact list's right click on bob's row.
    ui::Ref<ui::Data> row = ui::Data::Create();
    row->SetU32("dwSubEventId", 1);
    row->SetU64("YloNum", 10002);
    wnd->OnListEvent(row.get());
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));

    // The settings window, its About box and the switch-user question.
    Click(main, Find(main, "Setting"));
    ui::Window* settings = ShownWindow("BsSettingWnd");
    Walk(settings);
    ASSERT_NE(settings, nullptr);
    Click(settings, Find(settings, "About"));
    Walk(ShownWindow("AboutDlg"));
    if (ui::Window* about = ShownWindow("AboutDlg")) Click(about, Find(about, "btnOK"));
    WalkWhenModal("MsgBoxEx", "MsgBoxExClose");
    Click(settings, Find(settings, "SwhUser"));
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_EQ(wnd->GetLoginState(), 2) << "the closed box switches nothing";
    Click(settings, Find(settings, "SetwndClose"));

    // The exit window, cancelled, and the audio test, closed.
    WalkWhenModal("ExitAppWnd", "Btn_Cancel");
    Click(main, Find(main, "Close"));
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    WalkWhenModal("AudioTestWnd", "AuTestWndCls");
    Click(main, Find(main, "AudioDetect"));
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));

    EXPECT_EQ(walked, (std::vector<std::string>{"LoginWnd", "MainWnd", "ShellMenu", "RemarkWnd", "BsSettingWnd",
                                                "AboutDlg", "MsgBoxEx", "ExitAppWnd", "AudioTestWnd"}));
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

// The sign-in's windows: the wrong-password window, the validate-code
// window and the delete-account dialog of a saved account.
TEST_F(LayoutBindings, TheSignInWindows) {
    SaveAccount(10002, u"10002", u"0123456789abcdef0123456789abcdef", false, u"bob");
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    Walk(login);
    // The delete button of the saved account's row.
    auto* combo = Find<ui::Combo>(login, "YloNumber");
    ASSERT_NE(combo, nullptr);
    login->PaintNow();
    const gfx::Rect r = combo->rect();
    login->InjectMouseButton(1, true, r.r - 8, (r.t + r.b) / 2);
    login->InjectMouseButton(1, false, r.r - 8, (r.t + r.b) / 2);
    ASSERT_TRUE(combo->listOpen());
    login->PaintNow();
    ui::Element* list = login->FindChild("ComboList");
    ASSERT_NE(list, nullptr);
    WalkWhenModal("DeleteAccount_Wnd", "Btn_Cancel");
    Click(login, list->ChildAt(0)->FindChild("ComboItemDelete"));
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));

    SignIn(u"10001", u"wrong");
    WalkWhenModal("PwdErrWnd", "BtnSure");
    Notify(YLOMSG_LOGINRESULT, 8);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));

    apptest::PictureServer server(apptest::kSkin + "/images/ValidateImage.png");
    engine.loginResultText = server.Url();
    SignIn(u"10001", u"secret1");
    WalkWhenModal("ValidateWnd", "ValidateWndClose");
    Notify(YLOMSG_LOGINRESULT, 15);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0 && wnd->GetLoginWindow() != nullptr; }));

    EXPECT_EQ(walked,
              (std::vector<std::string>{"LoginWnd", "DeleteAccount_Wnd", "PwdErrWnd", "ValidateWnd"}));
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

// A background start shows only the running tip.
TEST_F(LayoutBindings, TheRunningTip) {
    SaveAccount(10001, u"10001", u"0123456789abcdef0123456789abcdef", true, u"alice");
    CMainWndOptions o = Options();
    o.strCommandLine = u"camvale /background";
    engine.selfUin = 10001;
    engine.AddUser(10001, u"alice", u"", 10, false);
    Start(o);
    Notify(YLOMSG_LOGINRESULT, 0);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 2; }));
    Walk(wnd->GetRunningTipWindow());
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

// The reconnect count-down's tip, built on its first tick.
TEST_F(LayoutBindings, TheReconnectTip) {
    Network_SetTestOverride(true, false);
    IReconnectMgr* mgr = nullptr;
    ASSERT_EQ(CreateReconnectMgr(&mgr), S_OK);
    auto* reconnect = static_cast<CZRReconnectMgr*>(mgr);
    ASSERT_EQ(reconnect->Start(), S_OK);
    Advance(1000);
    Walk(reconnect->GetTipWindow());
    reconnect->Stop();
    mgr->Release();
    Network_ClearTestOverride();
    EXPECT_EQ(walked, std::vector<std::string>{"ReconnectTip"});
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

// The call view of a connected call: its hang-up button is bound then and
// ends the call.
TEST_F(LayoutBindings, TheCallViewOfAConnectedCall) {
    engine.cameras = 1;
    SignedIn();
    wnd->StartVideoCall(10002);
    Notify(YLOMSG_CALL_CONNECTED, 10002, 5);
    ASSERT_TRUE(wnd->Call().IsConnected());
    main->PaintNow();
    Walk(main);
    ui::Element* hangup = Find(main, "Hangup");
    ASSERT_NE(hangup, nullptr);
    EXPECT_TRUE(hangup->HasEventListener(ui::EVT_CLICK));
    Click(main, hangup);
    EXPECT_FALSE(wnd->Call().IsInCall());
    EXPECT_EQ(engine.callOps.back(), "cancel 10002");
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

}  // namespace
