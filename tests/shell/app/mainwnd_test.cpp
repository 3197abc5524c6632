// The main window as a person uses it, headless, on a recording stand-in of
// the engine facade: the login window with saved accounts, the sign-in and
// every kind of result, the logining panel's cancel and close, the contact
// panel, the remark edit from the row menu, closing, the tray menu, a
// kick-out and a network loss.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>

#include "app_testing.h"
#include "platform/baselib/zrlog.h"
#include "shell/app/ContactNodeCtrl.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/UtilMisc.h"

namespace {

using apptest::MainWndTest;

std::u16string Hash(const char16_t* pw) { return HashPassword(pw).Str(); }

// The box itself must not be null. A "TextStatic" child that is absent, or is not a RichText,
// gives an empty string through the dynamic_cast, so a comparison with the expected text fails
// instead of crashing.
std::u16string BoxText(ui::Window* box) {
    auto* t = dynamic_cast<ui::RichText*>(box->FindChild("TextStatic"));
    return t ? t->PlainText() : u"";
}

// Keeps the menu's own order and its entries with command 0, so an expected list such as {100, 0,
// 102} checks grouping as well as commands. A null menu, as when no menu is open, gives an empty
// list.
std::vector<uint32_t> Commands(const CShellMenu* m) {
    std::vector<uint32_t> out;
    if (m)
        for (const MenuItemSpec& s : m->Items()) out.push_back(s.command);
    return out;
}

// ---- the login window ----

TEST_F(MainWndTest, TypedPasswordIsHashedAndThePanelTakesOver) {
    // The counter is atomic, so the sink may run on a thread other than the test's.
    std::atomic<int> shownMarks{0};
    Util::Perf::SetPerfSink([&](const Util::Perf::PerfEvent& e) {
        if (e.kind == Util::Perf::PerfEvent::Mark && e.name == "*.ShowAndUpdate.End") ++shownMarks;
    });
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->IsWindowShown());
    EXPECT_EQ(wnd->GetLoginState(), 0);
    EXPECT_EQ(os::FindWindow(kMessageWndClass, nullptr), g_hMessageWnd);
    // A counted reference, because the login window is gone after the sign-in (GetLoginWindow() is
    // null below) while the password box is still read to see that it was emptied.
    ui::Ref<ui::Edit> pwd(Find<ui::Edit>(login, "YloPassword"));
    // The blanks around the number are part of the test: the engine must receive "10001" without
    // them.
    SignIn(u" 10001 ", u"secret1");
    ASSERT_EQ(engine.logins.size(), 1u);
    EXPECT_EQ(engine.logins[0].account, u"10001");
    EXPECT_EQ(engine.logins[0].password, Hash(u"secret1"));
    // Mode 1 marks a sign-in with a password hash. The one that answers a validate code uses mode
    // 3.
    EXPECT_EQ(engine.logins[0].mode, 1u);
    // The typed password is gone from the box once hashed.
    EXPECT_TRUE(pwd->text().empty());
    EXPECT_EQ(wnd->GetLoginState(), 1);
    EXPECT_EQ(wnd->GetLoginWindow(), nullptr);
    EXPECT_NE(wnd->GetLoginPanel().GetWindow(), 0u);
    EXPECT_TRUE(Pump([&] { return wnd->GetLoginPanel().IsShown(); }));
    EXPECT_EQ(tray.animations, 1);
    EXPECT_EQ(engine.Report(0x1000002), 1u);
    // The sink refers to the local counter, so it is taken out before the function returns. Doing
    // it before the count is read also keeps a late mark from changing the result.
    Util::Perf::SetPerfSink(nullptr);
    EXPECT_EQ(shownMarks.load(), 1);
}

TEST_F(MainWndTest, ASavedAccountSignsInWithItsStoredHash) {
    const std::u16string stored = Hash(u"alice-pass");
    // The fourth argument chooses automatic sign-in. With false, Start() leaves the login window
    // open with the account filled in; the tests that pass true find a sign-in already sent when
    // Start() returns.
    SaveAccount(10001, u"10001", stored, false, u"alice");
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(Find(login, "YloNumber")->text(), u"10001");
    EXPECT_TRUE(wnd->HasPasswordPlaceholder());
    // The box holds a fixed placeholder text, not the password or its hash.
    // HasPasswordPlaceholder() tells the two cases apart, and while it is true the stored hash is
    // sent as it is. Hashing the box's text here would send the hash of the placeholder and fail
    // the sign-in.
    EXPECT_EQ(Find(login, "YloPassword")->text(), CMainWnd::kPasswordPlaceholder);
    Key(login, ui::KEY_RETURN);  // the focus is on "Login"
    ASSERT_EQ(engine.logins.size(), 1u);
    EXPECT_EQ(engine.logins[0].password, stored);
}

TEST_F(MainWndTest, EditingThePlaceholderStartsANewPassword) {
    SaveAccount(10001, u"10001", Hash(u"alice-pass"), false, u"alice");
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    auto* pwd = Find<ui::Edit>(login, "YloPassword");
    // One typed character removes the whole placeholder: the box then holds "x" and not the
    // placeholder with an "x" added. What is sent is the hash of "x", so neither the placeholder
    // nor the stored hash leaks into the new password.
    Type(login, pwd, u"x");
    EXPECT_FALSE(wnd->HasPasswordPlaceholder());
    EXPECT_EQ(pwd->text(), u"x");
    Key(login, ui::KEY_RETURN);
    ASSERT_EQ(engine.logins.size(), 1u);
    EXPECT_EQ(engine.logins[0].password, Hash(u"x"));
}

TEST_F(MainWndTest, AnAccountWithoutARecordResetsTheChoices) {
    SaveAccount(10001, u"10001", Hash(u"alice-pass"), false);
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    auto* acc = Find<ui::Edit>(login, "YloNumber");
    // The saved number is cleared first, since Type() adds to what the box holds. 10009 has no
    // record, so what was filled in for 10001 has to go: the password becomes empty and the three
    // check boxes take their default values.
    acc->SetText(u"");
    Type(login, acc, u"10009");
    EXPECT_FALSE(wnd->HasPasswordPlaceholder());
    EXPECT_TRUE(Find(login, "YloPassword")->text().empty());
    EXPECT_FALSE(Find<ui::CheckButton>(login, "ShowPassword")->checked());
    EXPECT_TRUE(Find<ui::CheckButton>(login, "RememberPwd")->checked());
    EXPECT_TRUE(Find<ui::CheckButton>(login, "AutoLogin")->checked());
    // Full-width digits are made half-width.
    acc->SetText(u"");
    // The record is looked up with the converted digits: the full-width number ends as "10001",
    // finds the saved account, and the placeholder comes back.
    Type(login, acc, u"１０００１");
    EXPECT_EQ(acc->text(), u"10001");
    EXPECT_TRUE(wnd->HasPasswordPlaceholder());
}

// Each row breaks one rule and keeps the other field good, so the text of the box tells which
// check refused it. 4294967296 is 2^32, one above the largest number that fits in 32 bits, and so
// is refused although it is all digits.
TEST_F(MainWndTest, BadInputIsRefusedWithABoxBeforeAnythingIsSent) {
    struct Case {
        const char16_t* account;
        const char16_t* password;
        const char* key;
    } const cases[] = {
        {u"", u"secret1", "AccountEmpty"},
        {u"12a", u"secret1", "AccountInvalid"},
        {u"bob@", u"secret1", "AccountInvalid"},
        {u"4294967296", u"secret1", "AccountInvalid"},
        {u"10001", u"", "PwdEmpty"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::u16string shown;
        // The handler is registered before SignIn() because the box is modal and runs inside that
        // call. By the time SignIn() returns the box has been read and closed, which is why the
        // text is compared without pumping.
        WhenModal("MsgBoxEx", [&](ui::Window* box) {
            shown = BoxText(box);
            Click(box, box->FindChild("Btn_1"));
        });
        SignIn(c.account, c.password);
        EXPECT_EQ(shown, shellui::Str(c.key));
        EXPECT_EQ(wnd->GetLoginState(), 0);
        EXPECT_NE(wnd->GetLoginWindow(), nullptr);
    }
    // Checked once after all the rows: none of the refused inputs reached the engine.
    EXPECT_TRUE(engine.logins.empty());
}

TEST_F(MainWndTest, AutoLoginWithBackgroundShowsOnlyTheRunningTip) {
    SaveAccount(10001, u"10001", Hash(u"alice-pass"), true, u"alice");
    CMainWndOptions o = Options();
    // Background start needs both parts: the saved account's automatic sign-in and this switch on
    // the command line. The next test saves the same account without the switch and gets the
    // panel.
    o.strCommandLine = u"camvale /background";
    engine.selfUin = 10001;
    engine.AddUser(10001, u"alice", u"", 10, false);
    Start(o);
    EXPECT_TRUE(wnd->IsBackgroundStart());
    ASSERT_EQ(engine.logins.size(), 1u);
    EXPECT_EQ(engine.logins[0].password, Hash(u"alice-pass"));
    // Gives a panel that would wrongly appear the time to do so. Checking at once could pass just
    // because its thread had not shown it yet.
    PumpFor(20);
    EXPECT_FALSE(wnd->GetLoginPanel().IsShown());
    Notify(YLOMSG_LOGINRESULT, 0);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 2; }));
    // The main window is created on success as usual but stays hidden. The running tip is what the
    // user sees, and its "OpenMainpanel" shows the window and ends the tip.
    EXPECT_FALSE(wnd->GetMainWindow()->IsWindowShown());
    ui::Window* tip = wnd->GetRunningTipWindow();
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->IsWindowShown());
    Click(tip, tip->FindChild("OpenMainpanel"));
    EXPECT_TRUE(wnd->GetMainWindow()->IsWindowShown());
    EXPECT_EQ(wnd->GetRunningTipWindow(), nullptr);
}

TEST_F(MainWndTest, AutoLoginWithoutBackgroundShowsThePanel) {
    SaveAccount(10001, u"10001", Hash(u"alice-pass"), true, u"alice");
    Start();
    EXPECT_FALSE(wnd->IsBackgroundStart());
    ASSERT_EQ(engine.logins.size(), 1u);
    EXPECT_TRUE(Pump([&] { return wnd->GetLoginPanel().IsShown(); }));
}

TEST_F(MainWndTest, TheDeleteAccountDialogRemovesASavedAccount) {
    SaveAccount(10001, u"10001", Hash(u"a"), false, u"alice");
    SaveAccount(10002, u"10002", Hash(u"b"), false, u"bob");
    // A folder named after the account stands for its stored messages. It must be gone after the
    // deletion that includes the messages, which the failing stat() below proves.
    const std::string folder = dir.File("product") + "/10002";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    auto* combo = Find<ui::Combo>(login, "YloNumber");
    ASSERT_EQ(combo->ItemCount(), 2);
    // Newest first: 10002, then 10001.
    ASSERT_EQ(combo->ItemAt(0)->text, u"10002");
    // Opens the account list with a click 8 units inside the combo's right edge, at half its
    // height, then clicks the delete mark of the given row. The window is painted before the
    // rectangle is read and again once the list is open, so that both positions come from a
    // current layout. The ASSERT lines leave just this lambda, not the test.
    auto deleteItem = [&](int index) {
        login->PaintNow();
        gfx::Rect r = combo->rect();
        login->InjectMouseButton(1, true, r.r - 8, (r.t + r.b) / 2);
        login->InjectMouseButton(1, false, r.r - 8, (r.t + r.b) / 2);
        ASSERT_TRUE(combo->listOpen());
        login->PaintNow();
        ui::Element* list = login->FindChild("ComboList");
        ASSERT_NE(list, nullptr);
        ui::Element* row = list->ChildAt(static_cast<size_t>(index));
        Click(login, row->FindChild("ComboItemDelete"));
    };
    // Closing the dialog keeps it, whatever was chosen.
    WhenModal("DeleteAccount_Wnd", [&](ui::Window* dlg) {
        Click(dlg, dlg->FindChild("RBDelAccountAllMsg"));
        Click(dlg, dlg->FindChild("DelAccountWndClose"));
    });
    // Row 0 is 10002, the newest. The dialog was closed after an option had been chosen, so the
    // count of 2 shows that choosing an option deletes nothing until it is confirmed.
    deleteItem(0);
    EXPECT_EQ(combo->ItemCount(), 2);
    // The sign-in and the messages.
    WhenModal("DeleteAccount_Wnd", [&](ui::Window* dlg) {
        Click(dlg, dlg->FindChild("RBDelAccountAllMsg"));
        Click(dlg, dlg->FindChild("Btn_OK"));
    });
    deleteItem(0);
    EXPECT_EQ(combo->ItemCount(), 1);
    EXPECT_EQ(combo->ItemAt(0)->text, u"10001");
    struct stat st {};
    EXPECT_NE(::stat(folder.c_str(), &st), 0);
    SavedAccountList saved;
    // Reads the stored list again, since the combo alone would not show whether the record was
    // removed from the database or just from the window.
    ASSERT_TRUE(ShellDb::LoadSavedAccounts(dir.File("product"), saved));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].uin, 10001u);
}

// ---- results of a sign-in ----

TEST_F(MainWndTest, FailedSignInsShowTheirTextOverTheLoginWindow) {
    struct Case {
        uint64_t result;
        const char* key;
    } const cases[] = {{1, "ParaError"},   {2, "CnnFailed"},    {3, "Timeout"},     {4, "UnkownAccount"},
                       {9, "WBlog"},       {10, "ReLogin"},     {11, "VersionStop"}, {14, "SafeReason"},
                       {17, "PingError"},  {18, "UnkownOther"},
                       // Refusals without a text of their own end the sign-in too.
                       {7, "UnkownOther"}, {16, "UnkownOther"}};
    // One window serves the whole table. Each round signs in through the login window that the
    // failure before it brought back, so a result that did not restore the window would also break
    // the rounds after it.
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        SignIn(u"10001", u"secret1");
        ASSERT_EQ(wnd->GetLoginState(), 1);
        std::u16string shown;
        ui::Window* over = nullptr;
        WhenModal("MsgBoxEx", [&](ui::Window* box) {
            shown = BoxText(box);
            // The owner is taken while the box is up, because the box is closed on the next line.
            // Afterwards it is compared with the login window, which must therefore exist before
            // the box opens.
            over = box->owner();
            Click(box, box->FindChild("Btn_1"));
        });
        Notify(YLOMSG_LOGINRESULT, c.result);
        ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
        EXPECT_EQ(shown, shellui::Str(c.key));
        ui::Window* login = wnd->GetLoginWindow();
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(over, login);
        EXPECT_TRUE(login->IsWindowShown());
        // After a failure the account stays for another try, but the password has to be typed
        // again.
        EXPECT_EQ(Find(login, "YloNumber")->text(), u"10001");
        EXPECT_TRUE(Find(login, "YloPassword")->text().empty());
        EXPECT_EQ(wnd->GetLoginPanel().GetWindow(), 0u);
        EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam_offline.ico");
    }
}

TEST_F(MainWndTest, AWrongPasswordShowsThePasswordErrorWindow) {
    Start();
    SignIn(u"10001", u"wrong");
    // Result 8 opens its own window and not the common message box. "GetbackPwd" opens a web
    // address holding the typed account and leaves the window up, so "BtnSure" can still be
    // clicked to close it.
    WhenModal("PwdErrWnd", [&](ui::Window* w) {
        EXPECT_EQ(w->owner(), wnd->GetLoginWindow());
        Click(w, w->FindChild("GetbackPwd"));
        Click(w, w->FindChild("BtnSure"));
    });
    Notify(YLOMSG_LOGINRESULT, 8);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_NE(urls[0].find(u"uin=10001"), std::u16string::npos);
    EXPECT_EQ(wnd->GetPwdErrWindow(), nullptr);
    EXPECT_EQ(wnd->GetLoginState(), 0);
    EXPECT_TRUE(Find(wnd->GetLoginWindow(), "YloPassword")->text().empty());
}

TEST_F(MainWndTest, AValidateCodeSignsInWithTheTypedCode) {
    apptest::PictureServer server(apptest::kSkin + "/images/ValidateImage.png");
    ASSERT_NE(server.Port(), 0);
    // The text that comes with the result carries the address of the picture. It is set before the
    // result is notified, as the window fetches the picture from it.
    engine.loginResultText = server.Url();
    Start();
    SignIn(u"10001", u"secret1");
    WhenModal("ValidateWnd", [&](ui::Window* w) {
        auto* image = Find(w, "ValidateImage");
        // The picture of the service replaces the placeholder.
        ASSERT_TRUE(Pump([&] { return image->imagePath().find("ValidateImage.png") == std::string::npos; }));
        // An empty code is refused and the window stays.
        ClickWhenModal("MsgBoxEx", "Btn_1");
        // The handler for the message box was registered just before, because this click opens
        // that box on top of the validate window and returns after it has closed.
        Click(w, w->FindChild("BtnSure"));
        EXPECT_TRUE(w->IsAlive());
        // Another picture, another session.
        Click(w, w->FindChild("NextImage"));
        // The first request fetched the picture shown at the start, the second comes from
        // "NextImage". The count rises when the server is asked, so the pump after it leaves time
        // for the answer to arrive before the code is typed.
        ASSERT_TRUE(Pump([&] { return server.Requests() == 2; }));
        PumpFor(50);
        Type(w, Find(w, "ValidateCode"), u"4711");
        Click(w, w->FindChild("BtnSure"));
    });
    Notify(YLOMSG_LOGINRESULT, 15);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0 && engine.logins.size() == 2; }));
    // For this kind of sign-in the account field carries the picture's session and not 10001, and
    // the password field carries the code as typed, without hashing. Sending the session of the
    // first picture would pair the code with the wrong picture.
    EXPECT_EQ(engine.logins[1].account, u"0a0b0c02");
    EXPECT_EQ(engine.logins[1].password, u"4711");
    EXPECT_EQ(engine.logins[1].mode, 3u);
    // The sign-in goes on: the panel stays.
    EXPECT_EQ(wnd->GetLoginState(), 1);
    EXPECT_NE(wnd->GetLoginPanel().GetWindow(), 0u);
    // Closing the window instead returns to the login window.
    ClickWhenModal("ValidateWnd", "ValidateWndClose");
    // The same result arrives again while the second sign-in is under way. This time the window is
    // closed, which ends the sign-in: the count of engine sign-ins stays at 2 and the panel goes.
    Notify(YLOMSG_LOGINRESULT, 15);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginWindow() != nullptr; }));
    EXPECT_EQ(engine.logins.size(), 2u);
    EXPECT_EQ(wnd->GetLoginPanel().GetWindow(), 0u);
}

TEST_F(MainWndTest, CancelFromThePanelLogsOutOnceAndShowsTheLoginWindow) {
    Start();
    SignIn(u"10001", u"secret1");
    CLoginPanelThread& panel = wnd->GetLoginPanel();
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    // The panel's cancel button, pressed twice.
    for (int i = 0; i < 2; ++i) {
        // The panel runs on its own thread, so the mouse is played by posting to its window
        // instead of through the click helpers used for the other windows. Press and release fall
        // on the same point, inside the cancel button.
        os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONDOWN, 0, PanelPoint(205, 287));
        os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONUP, 0, PanelPoint(205, 287));
    }
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 0 && wnd->GetLoginWindow(); }));
    // The second press may still be on its way when the login window is back. Pumping a little
    // longer lets it arrive, so that the counts of 1 below would show a second cancel or logout.
    PumpFor(20);
    EXPECT_EQ(engine.cancels.load(), 1);
    EXPECT_EQ(engine.cancelReasons, std::vector<uint32_t>{YLO_LOGIN_CANCELLED});
    EXPECT_EQ(engine.logouts.load(), 1);
    EXPECT_EQ(panel.GetWindow(), 0u);
    EXPECT_FALSE(quit);
    // A success that comes after the cancel is dropped.
    Notify(YLOMSG_LOGINRESULT, 0);
    EXPECT_EQ(wnd->GetMainWindow(), nullptr);
}

TEST_F(MainWndTest, CloseFromThePanelEndsTheProgram) {
    Start();
    SignIn(u"10001", u"secret1");
    CLoginPanelThread& panel = wnd->GetLoginPanel();
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    // This point is the panel's close button. It gives the engine another reason than the cancel
    // button does and leads to the end of the program, so the panel's thread must have stopped as
    // well.
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONDOWN, 0, PanelPoint(376, 14));
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONUP, 0, PanelPoint(376, 14));
    ASSERT_TRUE(Pump([&] { return quit; }));
    EXPECT_EQ(engine.cancelReasons, std::vector<uint32_t>{YLO_LOGIN_CLOSED});
    EXPECT_EQ(panel.GetWindow(), 0u);
    EXPECT_FALSE(panel.IsRunning());
}

TEST_F(MainWndTest, ASecondSuccessIsIgnored) {
    engine.AddUser(10002, u"bob");
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsWindowShown());
    EXPECT_EQ(wnd->GetLoginPanel().GetWindow(), 0u);
    EXPECT_EQ(wnd->GetContactList()->GetCount(), 1u);
    // The contact is added between the two successes on purpose: if the second one rebuilt the
    // window or loaded the list again, the count would become 2.
    engine.AddUser(10003, u"carol");
    Notify(YLOMSG_LOGINRESULT, 0);
    Notify(YLOMSG_LOADCOMPLETE);
    EXPECT_EQ(wnd->GetMainWindow(), main);
    EXPECT_EQ(wnd->GetContactList()->GetCount(), 1u);
    EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam.ico");
}

// ---- the contact panel ----

class MainPanelTest : public MainWndTest {
protected:
    // Four contacts, one for each case: 10002 has a remark and is present, 10003 is absent, 10004
    // has no name at all, and 10005 has the status of someone present but a client kind that makes
    // it count as absent. Status 10 means present here and 20 absent. They are added before
    // Start(), so the first load already finds them.
    void SetUp() override {
        MainWndTest::SetUp();
        engine.AddUser(10002, u"bob", u"Bobby", 10);
        engine.AddUser(10003, u"carol", u"", 20);
        engine.AddUser(10004, u"", u"", 10);
        engine.AddUser(10005, u"dave", u"", 10, true, 0x10F02);
    }
    // The row control showing an account (null when not shown).
    IZRContactNodeCtrl* Row(uint64_t uin) {
        // Painted first so that the row frames match the list. A row may have no frame or no
        // contact control, and both are passed over. The pointer returned is not an owning one: it
        // is good while the row keeps its control, so ask again after a change to the list.
        ui::Window* main = wnd->GetMainWindow();
        main->PaintNow();
        ui::ListView* v = wnd->GetContactList()->view();
        for (int i = 0; i < v->rowCount(); ++i) {
            ui::Element* f = v->RowFrame(i);
            auto node = f ? Shell::ControlOf<IZRContactNodeCtrl>(f->FindChild("ContactNodeCtrl")) : nullptr;
            uint64_t u = 0;
            if (node && SUCCEEDED(node->GetUin(&u)) && u == uin) return node.Get();
        }
        return nullptr;
    }
    // Gives "?" when the row or its name element is missing, which differs from a row whose name
    // is empty.
    std::u16string RowName(uint64_t uin) {
        IZRContactNodeCtrl* r = Row(uin);
        ui::Element* n = r ? r->GetUIElement()->FindChild("NickName") : nullptr;
        return n ? n->text() : u"?";
    }
    // A row that is not found reads as not gray, so a false result does not by itself prove that
    // the account is shown.
    bool RowGray(uint64_t uin) {
        BOOL g = FALSE;
        if (IZRContactNodeCtrl* r = Row(uin)) r->GetGray(&g);
        return g != FALSE;
    }
    // Reads the list's entries and not the painted rows, so it needs no paint and includes entries
    // that have no row frame.
    std::vector<uint64_t> Order() {
        std::vector<uint64_t> out;
        for (size_t i = 0; i < wnd->GetContactList()->GetCount(); ++i) out.push_back(wnd->GetContactList()->GetItem(i)->uin);
        return out;
    }
};

TEST_F(MainPanelTest, ContactsShowDisplayNamesHeadsAndStatuses) {
    Start();
    SignInOk();
    EXPECT_EQ(RowName(10002), u"Bobby");   // the remark
    EXPECT_EQ(RowName(10003), u"carol");   // the nickname
    EXPECT_EQ(RowName(10004), u"10004");   // the number
    EXPECT_FALSE(RowGray(10002));
    EXPECT_TRUE(RowGray(10003));
    // Signed in with one of these client kinds: shown absent.
    EXPECT_TRUE(RowGray(10005));
    // Present first; Latin names before numbers.
    EXPECT_EQ(Order(), (std::vector<uint64_t>{10002, 10004, 10003, 10005}));
    // Every head shows a picture (the default one when the file is missing).
    BOOL def = FALSE;
    Row(10002)->GetUIElement();
    ASSERT_TRUE(Shell::ControlOf<IZRRoundHead>(Row(10002)->GetUIElement()->FindChild("ContactHead")));
    Shell::ControlOf<IZRRoundHead>(Row(10002)->GetUIElement()->FindChild("ContactHead"))->IsDefaultPicture(&def);
    EXPECT_FALSE(def);
    ui::Window* main = wnd->GetMainWindow();
    EXPECT_EQ(Find(main, "NickName")->text(), u"me");
    EXPECT_EQ(Find(main, "Account")->text(), u"10001");
    // The comparison reads the canvas, so the window is painted just before it to have the latest
    // state in the bitmap.
    main->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(main->canvas().bitmap(), "main_window"));
}

TEST_F(MainPanelTest, AStatusChangeReordersOnceItsBatchEnds) {
    Start();
    SignInOk();
    ASSERT_TRUE(RowGray(10003));
    engine.users[10003].dwStatus = 10;
    engine.users[10005].dwClientKind = 0;
    Notify(YLOMSG_USERINFO, 10003, 0);
    Notify(YLOMSG_USERINFO, 10005, 0);
    // Within the batch the entries change but keep their places.
    EXPECT_EQ(Order(), (std::vector<uint64_t>{10002, 10004, 10003, 10005}));
    // The closing message names 10002, which has not changed. It still sorts the whole list: all
    // four are present now, so the names go "Bobby", "carol", "dave" and the number 10004 comes
    // last.
    Notify(YLOMSG_USERINFO, 10002, 1);
    EXPECT_FALSE(RowGray(10003));
    EXPECT_EQ(Order(), (std::vector<uint64_t>{10002, 10003, 10005, 10004}));
    EXPECT_FALSE(RowGray(10005));
    engine.users[10004].strNick = u"Al";
    Notify(YLOMSG_USERINFO, 10004, 1);
    // With a nickname, 10004 is sorted by "Al" and no longer as a number, which moves it from the
    // last place to the first.
    EXPECT_EQ(Order(), (std::vector<uint64_t>{10004, 10002, 10003, 10005}));
    EXPECT_EQ(RowName(10004), u"Al");
    // An account the facade does not know changes nothing.
    Notify(YLOMSG_USERINFO, 77777, 1);
    EXPECT_EQ(wnd->GetContactList()->GetCount(), 4u);
}

TEST_F(MainPanelTest, OwnInformationAndTheSavedAccount) {
    engine.AddUser(10001, u"alice", u"", 30, false);
    Start();
    engine.selfUin = 10001;
    ui::Window* login = wnd->GetLoginWindow();
    Type(login, Find(login, "YloNumber"), u"10001");
    ASSERT_TRUE(Find<ui::CheckButton>(login, "RememberPwd")->checked());
    Click(login, Find(login, "RememberPwd"));  // off: the password is not kept
    // Automatic sign-in needs a stored password, so switching off "RememberPwd" switches this off
    // too.
    EXPECT_FALSE(Find<ui::CheckButton>(login, "AutoLogin")->checked());
    Type(login, Find(login, "YloPassword"), u"secret1");
    Key(login, ui::KEY_RETURN);
    Notify(YLOMSG_LOGINRESULT, 0);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 2; }));
    ui::Window* main = wnd->GetMainWindow();
    EXPECT_EQ(Find(main, "NickName")->text(), u"alice");
    BOOL gray = FALSE;
    ASSERT_NE(wnd->GetSelfHead(), nullptr);
    wnd->GetSelfHead()->GetGray(&gray);
    EXPECT_TRUE(gray);  // present, but not online
    SavedAccountList saved;
    ASSERT_TRUE(ShellDb::LoadSavedAccounts(wnd->ProductDir(), saved));
    // The account is saved even though its password is not: the number, nickname and head are
    // there for the next login window, while the hash is empty and the length 0.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].uin, 10001u);
    EXPECT_EQ(saved[0].nickName, u"alice");
    EXPECT_FALSE(saved[0].headImage.IsEmpty());
    EXPECT_TRUE(saved[0].password.IsEmpty());
    EXPECT_EQ(saved[0].passwordLength, 0);
}

TEST_F(MainPanelTest, TheRowMenuRenamesAContact) {
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    main->PaintNow();
    // Button 3 is the right one. The row is looked up anew for each click, because the list may
    // have changed since the last one.
    auto rightClickRow = [&](uint64_t uin) {
        IZRContactNodeCtrl* r = Row(uin);
        ASSERT_NE(r, nullptr);
        Click(main, r->GetUIElement()->FindChild("NickName"), 3);
    };
    // Cancelled: nothing is set.
    WhenModal("ShellMenu", [&](ui::Window* m) {
        EXPECT_EQ(Commands(CurrentShellMenu()), (std::vector<uint32_t>{103, 104}));
        Click(m, m->FindChild("104"));
    });
    // Registered after the menu's handler and before the click, since the remark window opens out
    // of the menu's choice within the same chain of modal windows.
    ClickWhenModal("RemarkWnd", "RemarkWndClose");
    rightClickRow(10002);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_TRUE(engine.remarks.empty());
    // Confirmed.
    WhenModal("ShellMenu", [&](ui::Window* m) { Click(m, m->FindChild("104")); });
    WhenModal("RemarkWnd", [&](ui::Window* w) {
        auto* edit = Find<ui::Edit>(w, "RemarkName");
        EXPECT_EQ(edit->text(), u"Bobby");
        // The remark comes first and the nickname follows in brackets.
        EXPECT_EQ(Find(w, "NickName")->text(), u"Bobby(bob)");
        // Selects the whole text, so that typing replaces the old remark instead of adding to it.
        edit->SetSelection(0, -1);
        Type(w, edit, u"Robert");
        Click(w, w->FindChild("BtnOK"));
    });
    rightClickRow(10002);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    ASSERT_EQ(engine.remarks.size(), 1u);
    EXPECT_EQ(engine.remarks[0], (std::pair<uint64_t, std::u16string>{10002, u"Robert"}));
    EXPECT_EQ(wnd->Call().GetCallPeer(), 10002u);
    // The row changes when the facade reports the new remark.
    engine.users[10002].strRemark = u"Robert";
    Notify(YLOMSG_USERINFO, 10002, 1);
    EXPECT_EQ(RowName(10002), u"Robert");
}

// The contact list by the keyboard: Down and Up move its selection (within
// the list), Enter calls the selected contact.
TEST_F(MainPanelTest, TheContactListMovesWithUpAndDownAndCallsWithEnter) {
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    main->PaintNow();
    CZRListView* list = wnd->GetContactList();
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->GetCount(), 2u);
    // Nothing is selected at first, so the first Down gives row 0 and not row 1. The second Up is
    // pressed on row 0 and stays there, as the list does not wrap. The last step ends on row 1,
    // the row that Enter calls below.
    const struct {
        uint32_t key;
        int row;
    } steps[] = {{ui::KEY_DOWN, 0}, {ui::KEY_DOWN, 1}, {ui::KEY_UP, 0}, {ui::KEY_UP, 0}, {ui::KEY_DOWN, 1}};
    for (const auto& s : steps) {
        Key(main, s.key);
        EXPECT_EQ(list->GetSelectedIndex(), s.row);
    }
    const uint64_t uin = list->GetItem(1)->uin;
    Key(main, ui::KEY_RETURN);
    ASSERT_TRUE(Pump([&] { return !engine.callOps.empty(); }));
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"request " + std::to_string(uin)}));
    EXPECT_EQ(wnd->Call().GetCallPeer(), uin);
}

// The row menu by the keyboard: Down moves to each item in turn (round to
// the first again), Up back, Enter chooses; Esc leaves the menu choosing nothing.
TEST_F(MainPanelTest, TheRowMenuTakesTheArrowsEnterAndEsc) {
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    main->PaintNow();
    IZRContactNodeCtrl* r = Row(10002);
    ASSERT_NE(r, nullptr);
    auto rightClickRow = [&] { Click(main, r->GetUIElement()->FindChild("NickName"), 3); };
    // Down, Down, Down, Up: the second item, "Edit remark".
    WhenModal("ShellMenu", [&](ui::Window* m) {
        // With the two items 103 and 104, the keys go 103, 104, round to 103, and then Up goes
        // round the other way to 104. So both directions wrap, and Enter chooses "104".
        for (uint32_t k : {ui::KEY_DOWN, ui::KEY_DOWN, ui::KEY_DOWN, ui::KEY_UP}) m->InjectKey(k, 0);
        ASSERT_NE(m->focused(), nullptr);
        EXPECT_EQ(m->focused()->name(), "104");
        m->InjectKey(ui::KEY_RETURN, 0);
    });
    ClickWhenModal("RemarkWnd", "RemarkWndClose");
    rightClickRow();
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    // Esc: the menu goes, choosing nothing (the click returns with no window left open).
    WhenModal("ShellMenu", [&](ui::Window* m) {
        m->InjectKey(ui::KEY_DOWN, 0);
        m->InjectKey(ui::KEY_ESCAPE, 0);
    });
    rightClickRow();
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_EQ(ShownWindow("ShellMenu"), nullptr);
    EXPECT_EQ(ShownWindow("RemarkWnd"), nullptr);
    EXPECT_TRUE(engine.remarks.empty());
}

TEST_F(MainPanelTest, TheTabChoiceIsKeptForTheNextSignIn) {
    // Both records are written before the sign-in, so that they are there when the history list is
    // filled. The first is with contact 10002 and its value 2 comes back as callStatus; the second
    // is with 99999, which is no contact and is left out.
    ASSERT_TRUE(ShellDb::WriteCallRecord(dir.File("product"), 10001, 10002, 1700000000, 2, 30));
    ASSERT_TRUE(ShellDb::WriteCallRecord(dir.File("product"), 10001, 99999, 1700000100, 1, 5));
    Start();
    SignInOk();
    // Calls with accounts that are not contacts are not shown.
    CZRListView* history = wnd->GetHistoryList();
    ASSERT_EQ(history->GetCount(), 1u);
    EXPECT_EQ(history->GetItem(0)->uin, 10002u);
    EXPECT_EQ(history->GetItem(0)->callStatus, 2);
    ui::Window* main = wnd->GetMainWindow();
    auto* tab = Find<ui::TabButton>(main, "TB_History");
    // Puts the dot on by hand, so that the click can be seen to clear it when the tab is opened.
    tab->SetDotImage("theme:MainPanel\\tab_dot.png");
    Click(main, tab);
    EXPECT_TRUE(tab->dotImage().empty());
    EXPECT_EQ(tab->state(), 3);
    // Starts at a value that is no page, so the 1 below must come from the stored setting. The
    // click itself writes it; no sign-out or closing is needed.
    int32_t page = -1;
    ASSERT_TRUE(ShellSettings::ReadTabConfig(wnd->ProductDir(), page));
    EXPECT_EQ(page, 1);
    Click(main, Find(main, "TB_Contact"));
    ASSERT_TRUE(ShellSettings::ReadTabConfig(wnd->ProductDir(), page));
    EXPECT_EQ(page, 0);
}

// ---- closing, tray, kick-out, network ----

TEST_F(MainWndTest, ClosingTheMainWindowAsksAndRemembersTheAnswer) {
    Start();
    SignInOk();
    // Cancelled: nothing happens.
    ClickWhenModal("ExitAppWnd", "Btn_Cancel");
    // The handler has to be in place first, because OnClose() asks in a modal window and returns
    // after the answer.
    wnd->OnClose();
    EXPECT_EQ(wnd->GetLoginState(), 2);
    EXPECT_TRUE(wnd->GetMainWindow()->IsWindowShown());
    // Minimise, do not ask again: the window only hides.
    WhenModal("ExitAppWnd", [&](ui::Window* w) {
        Click(w, w->FindChild("Minsize_NoExit"));
        Click(w, w->FindChild("NoRemind"));
        Click(w, w->FindChild("Btn_OK"));
    });
    // This time through the window's own button, which leads to the same question as OnClose().
    Click(wnd->GetMainWindow(), Find(wnd->GetMainWindow(), "Close"));
    EXPECT_EQ(wnd->GetLoginState(), 2);
    EXPECT_FALSE(wnd->GetMainWindow()->IsWindowShown());
    ui::Ref<ui::Data> cfg = ui::Data::Create();
    ASSERT_TRUE(ShellSettings::ReadCloseConfig(wnd->ProductDir(), *cfg));
    // The default of -1 tells a missing entry from a stored 0. IsRemind 0 means do not ask again
    // and IsExit 0 means that closing just hides the window.
    EXPECT_EQ(cfg->Int("IsRemind", -1), 0);
    EXPECT_EQ(cfg->Int("IsExit", -1), 0);
    // Not asked again.
    wnd->OnClose();
    EXPECT_FALSE(quit);
    EXPECT_EQ(PendingModals(), 0u);
    // A left click on the icon brings the window back.
    wnd->OnTrayMessage(1, TRAYMSG_LBUTTONUP);
    EXPECT_TRUE(wnd->GetMainWindow()->IsWindowShown());
}

TEST_F(MainWndTest, QuittingFromTheExitWindowLogsOut) {
    Start();
    SignInOk();
    WhenModal("ExitAppWnd", [&](ui::Window* w) {
        Click(w, w->FindChild("ExitApp"));
        Click(w, w->FindChild("Btn_OK"));
    });
    wnd->OnClose();
    ASSERT_TRUE(Pump([&] { return quit; }));
    EXPECT_EQ(wnd->GetMainWindow(), nullptr);
    EXPECT_EQ(engine.logouts.load(), 1);
    ui::Ref<ui::Data> cfg = ui::Data::Create();
    ASSERT_TRUE(ShellSettings::ReadCloseConfig(wnd->ProductDir(), *cfg));
    // "NoRemind" was not clicked, so the question will come again (IsRemind 1), while the choice
    // to quit is stored as IsExit 1.
    EXPECT_EQ(cfg->Int("IsRemind", -1), 1);
    EXPECT_EQ(cfg->Int("IsExit", -1), 1);
}

TEST_F(MainWndTest, TheTrayMenuOffersWhatTheStateAllows) {
    Start();
    std::vector<uint32_t> items;
    // Opens the tray menu once and keeps its commands. They are copied inside the handler, while
    // CurrentShellMenu() still gives the menu; Dismiss() then closes it without a choice. Each
    // call replaces what the one before stored in items.
    auto open = [&] {
        WhenModal("ShellMenu", [&](ui::Window*) {
            items = Commands(CurrentShellMenu());
            CurrentShellMenu()->Dismiss();
        });
        wnd->OnTrayMessage(1, TRAYMSG_RBUTTONUP);
        ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    };
    open();
    EXPECT_EQ(items, (std::vector<uint32_t>{100, 0, 102}));
    SignInOk();
    open();
    // Being signed in adds 101, the settings. A network loss takes it away again and puts 105, the
    // new sign-in, in the place of 100.
    EXPECT_EQ(items, (std::vector<uint32_t>{100, 0, 101, 0, 102}));
    Notify(YLOMSG_NETBROKEN);
    open();
    EXPECT_EQ(items, (std::vector<uint32_t>{105, 0, 102}));
    // "Menu_ReLogin" signs in again.
    WhenModal("ShellMenu", [&](ui::Window* m) { Click(m, m->FindChild("105")); });
    wnd->OnTrayMessage(1, TRAYMSG_RBUTTONUP);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_EQ(engine.relogins.load(), 1);
    // Asking for a sign-in by hand also stops the running reconnect, so that its count-down does
    // not ask for another one.
    EXPECT_EQ(reconnect.stops, 1);
    // "Menu_Quit" ends the program.
    WhenModal("ShellMenu", [&](ui::Window* m) { Click(m, m->FindChild("102")); });
    wnd->OnTrayMessage(1, TRAYMSG_RBUTTONUP);
    ASSERT_TRUE(Pump([&] { return quit; }));
}

TEST_F(MainWndTest, TheDesktopsTrayMenuFollowsTheStateAndRunsOnlyWhatItOffers) {
    Start();
    // Besides the menu opened by a right click, the tray holds a copy of the items. It must be
    // renewed at each change of state, without a click on the icon, which is what the three
    // comparisons in this test follow.
    EXPECT_EQ(tray.menu, (std::vector<uint32_t>{100, 0, 102}));
    // Settings is not offered before the sign-in: a command for it does nothing.
    wnd->OnTrayMenuCommand(101);
    EXPECT_EQ(PendingModals(), 0u);
    EXPECT_FALSE(quit);
    SignInOk();
    EXPECT_EQ(tray.menu, (std::vector<uint32_t>{100, 0, 101, 0, 102}));
    Notify(YLOMSG_NETBROKEN);
    EXPECT_EQ(tray.menu, (std::vector<uint32_t>{105, 0, 102}));
    // A command arrives here without an open menu. 105 is accepted since the network is broken,
    // whereas 101 was dropped above because it was not offered in that state.
    wnd->OnTrayMenuCommand(105);
    EXPECT_EQ(engine.relogins.load(), 1);
    wnd->OnTrayMenuCommand(102);
    ASSERT_TRUE(Pump([&] { return quit; }));
}

TEST_F(MainWndTest, TheTrayMenuDuringASignInBringsThePanelBack) {
    Start();
    SignIn(u"10001", u"secret1");
    CLoginPanelThread& panel = wnd->GetLoginPanel();
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    // This point is the button that hides the panel. The sign-in goes on behind it, so the tray's
    // command 100 has a panel to bring back instead of a login window.
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONDOWN, 0, PanelPoint(346, 14));
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONUP, 0, PanelPoint(346, 14));
    ASSERT_TRUE(Pump([&] { return !panel.IsShown(); }));
    WhenModal("ShellMenu", [&](ui::Window* m) {
        EXPECT_EQ(Commands(CurrentShellMenu()), (std::vector<uint32_t>{100, 0, 102}));
        Click(m, m->FindChild("100"));
    });
    wnd->OnTrayMessage(1, TRAYMSG_RBUTTONUP);
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
}

TEST_F(MainWndTest, AKickOutShowsItsBoxAndTheLoginWindow) {
    Start();
    SignInOk();
    std::u16string shown;
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        shown = BoxText(box);
        Click(box, box->FindChild("Btn_1"));
    });
    // The box is answered before the login window appears. By then the main window is gone, the
    // state is 0 and the engine has been logged out once, just as after leaving the account by
    // hand.
    Notify(YLOMSG_KICKOUT);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginWindow() != nullptr; }));
    EXPECT_EQ(shown, shellui::Str("KickOut"));
    EXPECT_EQ(wnd->GetMainWindow(), nullptr);
    EXPECT_EQ(wnd->GetLoginState(), 0);
    EXPECT_EQ(engine.logouts.load(), 1);
    EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam_offline.ico");
}

TEST_F(MainPanelTest, ANetworkLossGraysEveryoneAndOffersASignIn) {
    Start();
    SignInOk();
    ASSERT_FALSE(RowGray(10002));
    Notify(YLOMSG_NETBROKEN);
    EXPECT_TRUE(wnd->IsReLogining());
    EXPECT_TRUE(RowGray(10002));
    BOOL gray = FALSE;
    wnd->GetSelfHead()->GetGray(&gray);
    EXPECT_TRUE(gray);
    EXPECT_EQ(reconnect.starts, 1);
    // Handled once.
    Notify(YLOMSG_NETBROKEN);
    EXPECT_EQ(reconnect.starts, 1);
    // The row menu's items are off while the network is gone.
    ui::Window* main = wnd->GetMainWindow();
    WhenModal("ShellMenu", [&](ui::Window* m) {
        EXPECT_FALSE(m->FindChild("103")->enabled());
        EXPECT_FALSE(m->FindChild("104")->enabled());
        Click(m, m->FindChild("104"));  // does nothing
        // The click on the switched-off item leaves the menu open, so it has to be dismissed here;
        // otherwise the right click below would not return.
        CurrentShellMenu()->Dismiss();
    });
    Click(main, Row(10002)->GetUIElement()->FindChild("NickName"), 3);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    // A call request from a row offers the sign-in.
    std::u16string button;
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        button = box->FindChild("Btn_1")->text();
        EXPECT_FALSE(box->FindChild("Btn_2")->visible());
        Click(box, box->FindChild("Btn_1"));
    });
    // A left click on the name asks for a call. Without a network it opens the box with a single
    // visible button, and that button asks the engine for a new sign-in instead.
    Click(main, Row(10002)->GetUIElement()->FindChild("NickName"));
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_EQ(button, shellui::Str("Menu_ReLogin"));
    EXPECT_EQ(engine.relogins.load(), 1);
    // The re-login's success keeps the window as it was; no panel shows.
    ui::Window* before = wnd->GetMainWindow();
    Notify(YLOMSG_LOGINRESULT, 0);
    EXPECT_FALSE(wnd->IsReLogining());
    EXPECT_EQ(wnd->GetMainWindow(), before);
    // The reconnect is told how each sign-in ended: 0 after a success, 1 after a failure.
    EXPECT_EQ(reconnect.pauses, std::vector<int>{0});
    EXPECT_EQ(wnd->GetLoginPanel().GetWindow(), 0u);
    EXPECT_FALSE(RowGray(10002));
}

// Each loss of one run is handled, however the sign-in after the one before
// was asked for: the count-down, the tray's "Menu_ReLogin" or the detector
// finding the network back.
TEST_F(MainWndTest, EveryNetworkLossOfOneRunIsHandled) {
    struct Case {
        const char* how;
        std::function<void(CMainWnd*)> askSignIn;
    };
    // The three ways that lead to a new sign-in. Each goes through a different entry point of the
    // window, and each must leave it ready to handle the next loss.
    const Case cases[] = {
        {"count-down", [](CMainWnd* w) { w->OnReconnectMessage(0, 0); }},
        {"tray menu", [](CMainWnd* w) { w->OnTrayMenuCommand(105); }},
        {"detector", [](CMainWnd* w) { w->OnNetConnectionAvailable(); }},
    };
    Start();
    SignInOk();
    int losses = 0, relogins = 0;
    // Two rounds, so that the loss after the last way is also tried. That makes six losses and six
    // sign-ins. If one way left the broken state set after its success, the next loss would be
    // taken for a repeat and reconnect.starts would fall behind the count.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.how) + " round " + std::to_string(round));
            Notify(YLOMSG_NETBROKEN);
            ++losses;
            EXPECT_EQ(reconnect.starts, losses);
            EXPECT_TRUE(wnd->IsReLogining());
            EXPECT_TRUE(wnd->IsNetBroken());
            EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam_offline.ico");
            EXPECT_EQ(tray.menu, (std::vector<uint32_t>{105, 0, 102}));
            c.askSignIn(wnd.get());
            // The expected count rises within the comparison, so each way must ask for exactly one
            // sign-in.
            EXPECT_EQ(engine.relogins.load(), ++relogins);
            Notify(YLOMSG_LOGINRESULT, LOGIN_RESULT_OK);
            EXPECT_FALSE(wnd->IsReLogining());
            EXPECT_FALSE(wnd->IsNetBroken());
            EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam.ico");
            EXPECT_EQ(tray.menu, (std::vector<uint32_t>{100, 0, 101, 0, 102}));
        }
    // Six successes, each reported as 0.
    EXPECT_EQ(reconnect.pauses, std::vector<int>(6, 0));
}

// The detector finds the network back after the count-down's sign-in has
// already succeeded (a resume): nothing more is asked, since a second sign-in
// over the live session would break it.
TEST_F(MainWndTest, TheNetworksReturnAfterTheCountDownsSignInAsksForNoOther) {
    Start();
    SignInOk();
    Notify(YLOMSG_NETBROKEN);
    // Plays the end of the count-down, which asks for the one sign-in this test expects.
    wnd->OnReconnectMessage(0, 0);
    ASSERT_EQ(engine.relogins.load(), 1);
    Notify(YLOMSG_LOGINRESULT, LOGIN_RESULT_OK);
    ASSERT_FALSE(wnd->IsReLogining());
    // Taken after the success, so that an animation started by the network's return would show as
    // a difference.
    const int animations = tray.animations;
    wnd->OnNetConnectionAvailable();
    EXPECT_EQ(engine.relogins.load(), 1);
    EXPECT_EQ(reconnect.marks, 0);
    EXPECT_EQ(tray.animations, animations);
    EXPECT_EQ(tray.icons.back(), "theme:Ico\\16\\ylocam.ico");
    EXPECT_FALSE(wnd->IsNetBroken());
}

TEST_F(MainWndTest, AWrongPasswordDuringAReloginShowsTheErrorOverTheMainWindow) {
    Start();
    SignInOk();
    Notify(YLOMSG_NETBROKEN);
    WhenModal("PwdErrWnd", [&](ui::Window* w) {
        // During a re-login there is no login window, so the error stands over the main window,
        // which stays open.
        EXPECT_EQ(w->owner(), wnd->GetMainWindow());
        Click(w, w->FindChild("PwdErrWndClose"));
    });
    Notify(YLOMSG_LOGINRESULT, 8);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    EXPECT_EQ(reconnect.pauses, std::vector<int>{1});
    // A failed re-login does not sign the user out: the state stays 2 and the window still counts
    // as signing in again, so another attempt can follow.
    EXPECT_EQ(wnd->GetLoginState(), 2);
    EXPECT_TRUE(wnd->IsReLogining());
}

// A failed re-login's box does not outlive a later success: the next
// attempt succeeds while the box is still up, and the box goes with it. A
// second failure replaces the first one's box instead of stacking on it.
TEST_F(MainWndTest, ASuccessfulReloginClosesTheBoxOfAFailedOne) {
    Start();
    SignInOk();
    Notify(YLOMSG_NETBROKEN);
    // Counted references, so that IsAlive() can still be asked after the boxes have closed.
    ui::Ref<ui::Window> first, second;
    bool firstClosed = false, secondClosed = false;
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        first = box;
        EXPECT_EQ(box->owner(), wnd->GetMainWindow());
        EXPECT_EQ(BoxText(box), shellui::Str("Timeout"));
        EXPECT_EQ(wnd->GetLoginFailedBox(), box);
        // Nothing else waits for the driver while the next attempt fails as
        // well: its box is the one driven next.
        PumpFor(5);
        // The next failure is delivered while this handler of the first box is still running, as
        // happens when an attempt ends before the user has answered. Its box must replace the one
        // on screen.
        wnd->OnYloMessage(engine.selfUin, YLOMSG_LOGINRESULT, 3, 0, 0);
        WhenModal("MsgBoxEx", [&](ui::Window* again) {
            second = again;
            // Read while the second box is up, which shows that the first was closed by its
            // successor and not by the later success.
            firstClosed = !first->IsAlive();
            // Then the one after succeeds.
            Notify(YLOMSG_LOGINRESULT, LOGIN_RESULT_OK);
            // The wait is bounded, so a box that stays open gives false here and a failed check
            // below instead of holding up the test.
            secondClosed = Pump([&] { return !second->IsAlive(); }, 2000);
            // Without that, every box still up is ended here.
            for (ui::Window* w : ui::Window::AllWindows())
                if (w->name() == "MsgBoxEx" && w->InModal()) w->EndModal(ui::IDCANCEL);
        });
        PumpFor(5);
    });
    Notify(YLOMSG_LOGINRESULT, 3);
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(firstClosed);
    EXPECT_TRUE(secondClosed);
    EXPECT_EQ(wnd->GetLoginFailedBox(), nullptr);
    EXPECT_EQ(ShownWindow("MsgBoxEx"), nullptr);
    EXPECT_FALSE(wnd->IsReLogining());
    // One entry for each attempt: two failures and then the success.
    EXPECT_EQ(reconnect.pauses, (std::vector<int>{1, 1, 0}));
}

TEST_F(MainWndTest, SecondInstanceMessageBecomesAThreadMessage) {
    Start();
    ASSERT_TRUE(os::PostMessage(g_hMessageWnd, WM_ACTIVATE_INSTANCE, 0, 0));
    os::WindowMessage m;
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        // Dispatching is what lets the message window handle the posted request. Its answer is a
        // message with no window (hwnd 0), which DispatchMessage() would not hand to any window,
        // so it has to be picked out here in the loop, as the program's own loop must do.
        while (os::PeekMessage(m)) {
            if (m.hwnd == 0 && m.message == WM_SHOW_INSTANCE) found = true;
            else os::DispatchMessage(m);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(MainWndTest, ClosingTheLoginWindowEndsTheProgram) {
    Start();
    Click(wnd->GetLoginWindow(), Find(wnd->GetLoginWindow(), "close"));
    // The window is gone as soon as the click returns, but the end of the program comes through
    // the message loop and needs pumping.
    EXPECT_EQ(wnd->GetLoginWindow(), nullptr);
    ASSERT_TRUE(Pump([&] { return quit; }));
    EXPECT_EQ(engine.Report(0x1000001), 1u);
}

}  // namespace
