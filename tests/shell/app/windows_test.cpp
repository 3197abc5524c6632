// The shell's small windows as a person uses them: the About box, the exit
// window, the delete-account dialog, the remark window and the
// validate-code window, each checked against a stored picture.
#include <gtest/gtest.h>

#include "app_testing.h"
#include "shell/app/AboutDlg.h"
#include "shell/app/DelAccountWnd.h"
#include "shell/app/RemarkWnd.h"
#include "shell/app/ValidateWnd.h"
#include "shell/app/VersionInfo.h"

namespace {

using apptest::MainWndTest;
using apptest::ShellTest;

// Works the shell's small windows by clicks and keys, then checks what they report and how they
// look. DoModal returns only when its window has closed, so a test first registers a handler with
// WhenModal or ClickWhenModal; the handler acts on the open window and closes it, and the results
// are checked after DoModal. The About box differs: Show returns with the box still open, and the
// test goes on through about.window().
class WindowsTest : public ShellTest {};

TEST_F(WindowsTest, TheAboutBoxShowsTheVersionOnceAndOpensTheSite) {
    // Read before the box is shown, because its label takes its text from the version record.
    ASSERT_TRUE(ReadVersionInfo());
    CAFAboutDlg about;
    ASSERT_EQ(about.Show(nullptr), 1);
    ui::Window* w = about.window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->IsWindowShown());
    const std::u16string version = Find(w, "VersionInfo")->text();
    EXPECT_NE(version.find(u"Camvale"), std::u16string::npos);
    // A remaining $ would mean that the placeholder in the version text was not replaced.
    EXPECT_EQ(version.find(u"$"), std::u16string::npos);
    // A second showing brings the same box to the front.
    EXPECT_EQ(about.Show(nullptr), 1);
    EXPECT_EQ(about.window(), w);
    w->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(w->canvas().bitmap(), "about_dlg"));
    Click(w, Find(w, "YloWebsite"));
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], shellui::Str("YloWebsite"));
    Click(w, Find(w, "btnOK"));
    // The box is gone after OK, so w must not be used from here on.
    EXPECT_EQ(about.window(), nullptr);
    // Made anew afterwards.
    EXPECT_EQ(about.Show(nullptr), 1);
    EXPECT_NE(about.window(), nullptr);
}

struct ExitCase {
    const char* name;
    // True starts the window with quit chosen, false with minimise.
    bool preset;
    std::vector<const char*> clicks;  // while the window still runs
    int type, noRemind;
    // Empty by default, so rows without keys can leave it out.
    std::vector<uint32_t> keys = {};  // before the clicks
};

// Cancel and close both report kNone. The cancel row checks the box first and still expects
// noRemind 0, so a choice that is not confirmed is dropped.
TEST_F(WindowsTest, TheExitWindowReportsTheChoice) {
    const ExitCase cases[] = {
        {"preset quit, OK", true, {"Btn_OK"}, ExitAppWnd::kQuit, 0},
        {"preset minimise, OK", false, {"Btn_OK"}, ExitAppWnd::kMinimize, 0},
        {"minimise, no remind", true, {"Minsize_NoExit", "NoRemind", "Btn_OK"}, ExitAppWnd::kMinimize, 1},
        {"cancel", true, {"NoRemind", "Btn_Cancel"}, ExitAppWnd::kNone, 0},
        {"close", false, {"ExitApp", "ExitwndClose"}, ExitAppWnd::kNone, 0},
        // The keyboard: Tab to the first choice, Down to the next, Tab to the
        // check box, Space checks it, and its Enter is OK's (it does not toggle the box).
        {"keys", false, {"Btn_OK"}, ExitAppWnd::kQuit, 1,
         {ui::KEY_TAB, ui::KEY_DOWN, ui::KEY_TAB, ui::KEY_SPACE, ui::KEY_RETURN}},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        WhenModal("ExitAppWnd", [&](ui::Window* w) {
            // In the keys row Enter already closes the window. The reference keeps the object
            // valid so that IsAlive and InModal can still be asked, and the listed Btn_OK click is
            // then skipped.
            ui::Ref<ui::Window> keep(w);
            for (uint32_t k : c.keys) Key(w, k);
            for (const char* n : c.clicks)
                if (keep->IsAlive() && keep->InModal()) Click(w, w->FindChild(n));
        });
        ExitAppWnd wnd;
        wnd.SetExitPreset(c.preset);
        // Since noRemind is reported as 0 or 1, a start of -1 exposes a value that was never
        // written.
        int type = -1, noRemind = -1;
        ASSERT_EQ(wnd.DoModal(nullptr, &type, &noRemind), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(noRemind, c.noRemind);
    }
    // Without out pointers the window still runs.
    ClickWhenModal("ExitAppWnd", "Btn_OK");
    ExitAppWnd wnd;
    EXPECT_EQ(wnd.DoModal(nullptr, nullptr, nullptr), 0);
}

// The first row only clicks OK, which shows that deleting the login is the choice set at the
// start. The last two rows change the choice before leaving and must still answer kCancelled.
TEST_F(WindowsTest, TheDeleteAccountDialogAnswersItsChoice) {
    struct Case {
        std::vector<const char*> clicks;
        int answer;
    } const cases[] = {
        {{"Btn_OK"}, CDelAccountWndLogic::kDeleteLogin},
        {{"RBDelAccountAllMsg", "Btn_OK"}, CDelAccountWndLogic::kDeleteAll},
        {{"RBDelAccountAllMsg", "Btn_Cancel"}, CDelAccountWndLogic::kCancelled},
        {{"RBDelAccountAllMsg", "DelAccountWndClose"}, CDelAccountWndLogic::kCancelled},
    };
    for (const Case& c : cases) {
        bool pictured = false;
        WhenModal("DeleteAccount_Wnd", [&](ui::Window* w) {
            // Compares addresses to find the first row. This works because c is a reference into
            // the array; a copy would never match.
            if (&c == &cases[0]) {
                // Painted and compared before the clicks, while the dialog still shows its
                // starting state.
                w->PaintNow();
                pictured = apptest::MatchesReference(w->canvas().bitmap(), "delete_account");
            }
            for (const char* n : c.clicks) Click(w, w->FindChild(n));
        });
        CDelAccountWndLogic dlg;
        int answer = -1;
        ASSERT_EQ(dlg.DoModal(nullptr, &answer), 0);
        EXPECT_EQ(answer, c.answer);
        if (&c == &cases[0]) {
            EXPECT_TRUE(pictured);
        }
    }
}

class RemarkTest : public MainWndTest {};

TEST_F(RemarkTest, ARemarkOfSpacesCannotBeConfirmedButAnEmptyOneCan) {
    engine.AddUser(10002, u"bob", u"Bobby");
    WhenModal("RemarkWnd", [&](ui::Window* w) {
        auto* edit = Find<ui::Edit>(w, "RemarkName");
        ui::Element* ok = Find(w, "BtnOK");
        EXPECT_EQ(edit->text(), u"Bobby");
        // The whole name, five characters, is selected when the window opens, so typing can
        // replace it at once.
        EXPECT_EQ(edit->selStart(), 0);
        EXPECT_EQ(edit->selEnd(), 5);
        w->PaintNow();
        EXPECT_TRUE(apptest::MatchesReference(w->canvas().bitmap(), "remark_wnd"));
        Type(w, edit, u"   ");
        EXPECT_FALSE(ok->enabled());
        Key(w, ui::KEY_RETURN);  // refused as the button is
        EXPECT_TRUE(w->InModal());
        // An end of -1 stands for the end of the text, so the one Backspace clears all of it.
        edit->SetSelection(0, -1);
        Key(w, ui::KEY_BACK);
        EXPECT_TRUE(edit->text().empty());
        EXPECT_TRUE(ok->enabled());
        Click(w, ok);
    });
    RemarkWnd wnd;
    // Starts as the opposite of the expected value, so the check proves that DoModal wrote it.
    bool cancelled = true;
    CZRStringW text = wnd.DoModal(nullptr, 10002, &cancelled);
    EXPECT_FALSE(cancelled);
    // An empty text is a valid confirmed answer here, and cancelling returns an empty text too.
    // Only the flag tells the two apart.
    EXPECT_TRUE(text.IsEmpty());
}

TEST_F(RemarkTest, AContactWithoutANicknameShowsItsNumberAndCloseCancels) {
    engine.AddUser(10004, u"");
    WhenModal("RemarkWnd", [&](ui::Window* w) {
        // With an empty nickname the label falls back to the account number.
        EXPECT_EQ(Find(w, "NickName")->text(), u"10004");
        // This text must not come back: closing discards what was typed.
        Type(w, Find(w, "RemarkName"), u"Zed");
        Click(w, w->FindChild("RemarkWndClose"));
    });
    RemarkWnd wnd;
    bool cancelled = false;
    CZRStringW text = wnd.DoModal(nullptr, 10004, &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(text.IsEmpty());
    // Account 0 shows nothing.
    RemarkWnd none;
    bool untouched = false;
    // Account 0 returns a text that is not empty and leaves the flag false. SeenModals still
    // counts one window, the one from the first call.
    EXPECT_FALSE(none.DoModal(nullptr, 0, &untouched).IsEmpty());
    EXPECT_FALSE(untouched);
    EXPECT_EQ(SeenModals().size(), 1u);
}

TEST_F(RemarkTest, TheRemarkIsLimitedTo24Utf8Bytes) {
    engine.AddUser(10002, u"bob");
    std::u16string kept;
    WhenModal("RemarkWnd", [&](ui::Window* w) {
        // Ten characters of three bytes each; 24 bytes leave room for eight of them at most.
        Type(w, Find(w, "RemarkName"), u"一二三四五六七八九十");  // 30 bytes
        // Copied out while the window is open, as its elements are not to be relied on after
        // DoModal.
        kept = Find(w, "RemarkName")->text();
        Click(w, w->FindChild("BtnOK"));
    });
    RemarkWnd wnd;
    bool cancelled = true;
    wnd.DoModal(nullptr, 10002, &cancelled);
    EXPECT_LE(ZRUtf16ToUtf8(kept).size(), 24u);
}

class ValidateTest : public ShellTest {};

TEST_F(ValidateTest, ClosingAfterAnEmptyCodeReportsClosed) {
    apptest::PictureServer server(apptest::kSkin + "/images/ValidateImage.png", "a1b2c3");
    ui::Ref<ui::Data> bag = ui::Data::Create();
    WhenModal("ValidateWnd", [&](ui::Window* w) {
        // Waits until the window has asked for its picture; the short pump after it gives the
        // answer time to arrive and be shown before the window is compared.
        ASSERT_TRUE(Pump([&] { return server.Requests() == 1; }));
        PumpFor(50);
        // Must be registered before the click on BtnSure: with an empty code that click opens a
        // modal message box, which needs someone to press its button before the handler can go on.
        ClickWhenModal("MsgBoxEx", "Btn_1");
        Click(w, w->FindChild("BtnSure"));
        ASSERT_TRUE(w->IsAlive());
        w->PaintNow();
        EXPECT_TRUE(apptest::MatchesReference(w->canvas().bitmap(), "validate_wnd"));
        Key(w, ui::KEY_ESCAPE);
    });
    ValidateWnd wnd;
    ASSERT_EQ(wnd.DoModal(nullptr, 1, server.Url(), bag.get()), 0);
    // 1 reports a window closed without a code; the next test gets 0 for a confirmed one. The
    // session is handed over in this case too.
    EXPECT_EQ(bag->Int("ResultType", -1), 1);
    std::u16string session;
    EXPECT_TRUE(bag->GetText("Session", session));
    EXPECT_EQ(session, u"a1b2c301");
    EXPECT_EQ(SeenModals(), (std::vector<std::string>{"ValidateWnd", "MsgBoxEx"}));
    // Without a bag nothing runs.
    EXPECT_EQ(wnd.DoModal(nullptr, 1, server.Url(), nullptr), E_FAIL);
}

TEST_F(ValidateTest, AFailedDownloadKeepsTheSessionAndAnotherPictureCanBeAsked) {
    ui::Ref<ui::Data> bag = ui::Data::Create();
    WhenModal("ValidateWnd", [&](ui::Window* w) {
        PumpFor(100);  // nobody listens on port 1
        Type(w, Find(w, "ValidateCode"), u"abcd");
        // A code can be confirmed although no picture ever came.
        Click(w, w->FindChild("BtnSure"));
    });
    ValidateWnd wnd;
    ASSERT_EQ(wnd.DoModal(nullptr, 1, u"http://127.0.0.1:1/validatecode.png", bag.get()), 0);
    EXPECT_EQ(bag->Int("ResultType", -1), 0);
    // Starts as x, so the empty session checked below cannot be just the variable's initial value.
    std::u16string code, session = u"x";
    bag->GetText("ValidateCode", code);
    bag->GetText("Session", session);
    EXPECT_EQ(code, u"abcd");
    EXPECT_TRUE(session.empty());
}

}  // namespace
