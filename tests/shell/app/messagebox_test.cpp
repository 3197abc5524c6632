// The program's message box: its button sets, icons and default button, the
// links made of addresses in its text (each replaced once where it stands),
// its growth with the text, and the ways it closes.
#include <gtest/gtest.h>

#include "app_testing.h"
#include "shell/app/MessageBoxEx.h"

namespace {

using apptest::ShellTest;

// Builds the runs as the box would show them: MakeLinkedText turns plain text into markup, and a
// RichText parses that markup back into runs. The link cases therefore check the visible result,
// not the markup string in between.
std::vector<ui::RichText::Run> Runs(const std::u16string& text) {
    ui::Ref<ui::RichText> r(new ui::RichText());
    r->SetText(CMessageBoxEx::MakeLinkedText(text));
    return r->runs();
}

struct LinkCase {
    const char* name;
    std::u16string text;
    // The expected runs in reading order; joined, their texts give the input back, so a lost or
    // doubled character fails as surely as a wrong link.
    std::vector<std::pair<bool, std::u16string>> runs;  // link?, text
};

TEST(MessageBoxLinks, AddressesBecomeOneLinkEachWhereTheyStand) {
    const LinkCase cases[] = {
        {"after a blank", u"see http://a.example/x now", {{false, u"see "}, {true, u"http://a.example/x"}, {false, u" now"}}},
        {"at the start", u"ftp://files.example", {{true, u"ftp://files.example"}}},
        {"after a letter", u"xhttp://a.example", {{false, u"xhttp://a.example"}}},
        {"after a digit or underscore", u"1http://a _http://b", {{false, u"1http://a _http://b"}}},
        {"ends before non-ASCII", u"http://a.example/路径", {{true, u"http://a.example/"}, {false, u"路径"}}},
        // The same address twice, and one that begins another: every link
        // once, never a link inside a link.
        {"twice",
         u"http://a.example and http://a.example",
         {{true, u"http://a.example"}, {false, u" and "}, {true, u"http://a.example"}}},
        {"prefix of another",
         u"http://a.example http://a.example/b",
         {{true, u"http://a.example"}, {false, u" "}, {true, u"http://a.example/b"}}},
        // Only the box's prefixes make links.
        {"no prefix", u"www.example.org and https://x.example", {{false, u"www.example.org and https://x.example"}}},
        {"markup in the text", u"<b>a&b</b>", {{false, u"<b>a&b</b>"}}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = Runs(c.text);
        // Stops this test on a count mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].link, c.runs[i].first) << i;
            EXPECT_EQ(runs[i].text, c.runs[i].second) << i;
            if (runs[i].link) {
                EXPECT_EQ(runs[i].label, "__MsgboxExTextLink");
            }
        }
    }
}

class MessageBoxTest : public ShellTest {};

struct ButtonCase {
    uint32_t type;
    std::vector<const char*> keys;  // shown buttons, in order
    // Zero-based, so 1 presses Btn_2; with MB_YESNOCANCEL that is No and the call must return
    // IDNO.
    int pressed;                    // index pressed
    int result;
};

TEST_F(MessageBoxTest, ButtonSetsAnswerTheirIds) {
    // The last row, 0x7, is none of the button sets named above it and is expected to fall back to
    // a single Ok button.
    const ButtonCase cases[] = {
        {MB_OK, {"Button_MsgBoxEx_Ok"}, 0, IDOK},
        {MB_OKCANCEL, {"Button_MsgBoxEx_Ok", "Button_MsgBoxEx_Cancel"}, 1, IDCANCEL},
        {MB_YESNOCANCEL, {"Button_MsgBoxEx_Yes", "Button_MsgBoxEx_No", "Button_MsgBoxEx_Cancel"}, 1, IDNO},
        {MB_YESNO, {"Button_MsgBoxEx_Yes", "Button_MsgBoxEx_No"}, 0, IDYES},
        {MB_RETRYCANCEL, {"Button_MsgBoxEx_Retry", "Button_MsgBoxEx_Cancel"}, 0, IDRETRY},
        {0x7, {"Button_MsgBoxEx_Ok"}, 0, IDOK},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::u16string> shown;
        // Set up before the call below, because ShowMessageBoxEx returns only once the box is
        // answered. The handler reads the visible captions first, as its click ends the box.
        WhenModal("MsgBoxEx", [&](ui::Window* box) {
            for (const char* n : {"Btn_1", "Btn_2", "Btn_3"})
                if (box->FindChild(n)->visible()) shown.push_back(box->FindChild(n)->text());
            Click(box, box->FindChild(c.pressed == 0 ? "Btn_1" : c.pressed == 1 ? "Btn_2" : "Btn_3"));
        });
        EXPECT_EQ(ShowMessageBoxEx(nullptr, u"text", u"caption", c.type), c.result);
        ASSERT_EQ(shown.size(), c.keys.size());
        for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], shellui::Str(c.keys[i]));
    }
}

TEST_F(MessageBoxTest, IconAndDefaultButtonFollowTheType) {
    // MB_DEFBUTTON2 puts the focus on Btn_2, which is No in a Yes/No/Cancel box, so Return alone
    // must give IDNO.
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        ui::Element* img = box->FindChild("ImageStatic");
        EXPECT_TRUE(img->visible());
        EXPECT_NE(img->imagePath().find("warning"), std::string::npos);
        EXPECT_EQ(box->focused(), box->FindChild("Btn_2"));
        Key(box, ui::KEY_RETURN);  // the default button
    });
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"t", u"c", MB_YESNOCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2), IDNO);
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        EXPECT_FALSE(box->FindChild("ImageStatic")->visible());
        Click(box, box->FindChild("Btn_1"));
    });
    ShowMessageBoxEx(nullptr, u"t", u"c", MB_OK);
}

TEST_F(MessageBoxTest, UserButtonsWithOneTextShowOneButton) {
    ui::Ref<ui::Data> d = ui::Data::Create();
    // Only the first caption is supplied; the second and third buttons have no text and must stay
    // hidden.
    d->SetText("buttonText_1", std::u16string(u"Sign in again"));
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        EXPECT_EQ(box->FindChild("Btn_1")->text(), u"Sign in again");
        EXPECT_FALSE(box->FindChild("Btn_2")->visible());
        EXPECT_FALSE(box->FindChild("Btn_3")->visible());
        Click(box, box->FindChild("Btn_1"));
    });
    EXPECT_EQ(MessageBoxWithData(nullptr, u"t", u"c", MB_USERBUTTONS, d.get()), IDUSER1);
}

TEST_F(MessageBoxTest, EscClosesOnlyWhenAllowedAndTheCloseButtonAnswersCancel) {
    ui::Ref<ui::Data> esc = ui::Data::Create();
    esc->SetBool("enableEscClose", true);
    ClickWhenModal("MsgBoxEx", "MsgBoxExClose");
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"t", u"c", MB_OKCANCEL), IDCANCEL);
    WhenModal("MsgBoxEx", [&](ui::Window* box) { Key(box, ui::KEY_ESCAPE); });
    // A Yes/No box has no Cancel button, yet closing it with Esc still answers IDCANCEL.
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"t", u"c", MB_YESNO, esc.get()), IDCANCEL);
    // Without the option Esc does nothing: the box waits for a button.
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        Key(box, ui::KEY_ESCAPE);
        // Esc must leave the box open here; the click that follows then decides the answer, so
        // IDYES below also shows that Esc left none behind.
        EXPECT_TRUE(box->InModal());
        Click(box, box->FindChild("Btn_1"));
    });
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"t", u"c", MB_YESNO), IDYES);
}

TEST_F(MessageBoxTest, TheBoxGrowsWithItsText) {
    CMessageBoxEx box;
    // Up to three rows keep the base height of 176, then each row adds 16: five rows give 176 + 2
    // * 16 = 208, seven give 240. The height does not rise throughout, as nine rows give 230.
    EXPECT_EQ(box.HeightForRows(1), 176);
    EXPECT_EQ(box.HeightForRows(3), 176);
    EXPECT_EQ(box.HeightForRows(5), 208);
    EXPECT_EQ(box.HeightForRows(7), 240);
    EXPECT_EQ(box.HeightForRows(9), 230);
    std::u16string lines;
    for (int i = 0; i < 5; ++i) lines += u"line<br/>";
    int height = 0;
    WhenModal("MsgBoxEx", [&](ui::Window* w) {
        // Copied out before the click, while the box is still open.
        height = w->height();
        Click(w, w->FindChild("Btn_1"));
    });
    ui::Ref<ui::Data> d = ui::Data::Create();
    // Without this option addresses are linked from plain text, where markup shows as literal
    // characters; here the text carries its own <br/> breaks.
    d->SetBool("userDefinedLink", true);
    ShowMessageBoxEx(nullptr, lines, u"c", MB_OK, d.get());
    // A lower bound, the height for five rows, so an extra row from the trailing break does not
    // fail the test.
    EXPECT_GE(height, 208);
}

TEST_F(MessageBoxTest, ALinkOpensInTheBrowserAndACheckButtonReportsItsState) {
    ui::Ref<ui::Data> d = ui::Data::Create();
    d->SetI32("bottomLeftType", 1);
    d->SetText("checkButtonText", std::u16string(u"Do not ask again"));
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        auto* text = Find<ui::RichText>(box, "TextStatic");
        // The link event is fired by hand with the label that generated links carry and the
        // address as its text, so the test needs no position of the link on screen.
        ui::Ref<ui::Data> link = ui::Data::Create();
        link->SetText("strLabel", std::u16string(u"__MsgboxExTextLink"));
        link->SetText("strText", std::u16string(u"http://help.example/"));
        text->FireEvent(ui::EVT_RICHLINK, link.get());
        // Ticked before Btn_1, because that button ends the box and the state is reported with the
        // answer.
        Click(box, box->FindChild("CheckButton"));
        Click(box, box->FindChild("Btn_1"));
    });
    ui::Ref<ui::Data> out;
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"Read http://help.example/ first", u"c", MB_OK, d.get(), &out), IDOK);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], u"http://help.example/");
    ASSERT_TRUE(out);
    // Starts false, so the final check can pass only if GetBool really wrote true.
    bool checked = false;
    EXPECT_TRUE(out->GetBool("bCheckButtonRetVal", checked));
    EXPECT_TRUE(checked);
}

TEST_F(MessageBoxTest, WithoutAnyoneToAnswerTheBoxAnswersCancelAtOnce) {
    // No modal handler is set, as the call must return by itself. The switch outlives the call and
    // is turned back on below, or later tests would get IDCANCEL without their handlers running.
    SetMessageBoxesInteractive(false);
    EXPECT_EQ(ShowMessageBoxEx(nullptr, u"t", u"c", MB_YESNO), IDCANCEL);
    SetMessageBoxesInteractive(true);
}

}  // namespace
