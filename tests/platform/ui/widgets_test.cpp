// List view virtual rows, rich-text link markup, and the edit box (keys,
// selection, clipboard, password mode, input-method text).
#include <algorithm>
#include <functional>

#include "platform/gfx/handles.h"
#include "tests/support/platform.h"
#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

// Plays the owner of the list's data: it builds a row frame when asked, writes the row number into
// it, and counts both kinds of request, so a test can tell a reused frame from a new one.
struct Sink : ui::ListView::DataSink {
    int creates = 0, fills = 0;
    std::vector<int> filled;
    int UserDataEvent(int kind, int row, int, Element* frame) override {
        if (kind == ui::ListView::kCreateRow) {
            ++creates;
            // The fill branch finds this child by the same name, so a frame must have been through
            // the create branch before it is filled.
            frame->CreateChild("text", "ContactNodeCtrl");
        } else if (kind == ui::ListView::kFillRow) {
            ++fills;
            filled.push_back(row);
            frame->FindChild("ContactNodeCtrl")->SetText("row " + std::to_string(row));
        }
        return 0;
    }
};

// A list 200 high with rows of 40: five rows fit whole, and a sixth can show when the scroll
// offset cuts the first one.
class ListViewTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        win_ = MakeWindow(240, 400);
        list_ = static_cast<ui::ListView*>(win_->CreateChild("listview", "list"));
        list_->SetSize(222, 200);
        list_->SetRowHeight(40);
        list_->SetRowLayout("platformlyml:Camvale.xml|ContactNodeCtrlFrame", 222, "ContactList");
        list_->SetSink(&sink_);
    }
    Ref<ui::Window> win_;
    ui::ListView* list_ = nullptr;
    Sink sink_;
};

// Walks from the top to far past the end of a long list and checks after each paint that the first
// visible row has the right text and place.
TEST_F(ListViewTest, OnlyVisibleRowsGetFramesAndScrollingRefillsThem) {
    list_->SetRowCount(10000);
    win_->PaintNow();
    // The last case scrolls past the end and is clamped: 10000 rows of 40 make 400000, less the
    // 200 in view gives 399800, and 399800 / 40 is row 9995.
    struct Case {
        int scroll;
        int firstRow;
    } cases[] = {{0, 0}, {40, 1}, {4000, 100}, {1000000, 9995}};
    for (auto& c : cases) {
        sink_.filled.clear();
        list_->ScrollTo(c.scroll);
        win_->PaintNow();
        ASSERT_NE(list_->RowFrame(c.firstRow), nullptr) << c.scroll;
        EXPECT_EQ(list_->RowFrame(c.firstRow)->FindChild("ContactNodeCtrl")->text(),
                  u"row " + gfx::Utf8ToUtf16(std::to_string(c.firstRow)));
        // Measured against scrollOffset() and not c.scroll, since the two differ once the offset
        // is clamped: in the last case 9995 * 40 - 399800 = 0, so the row sits at the list's top
        // edge.
        EXPECT_EQ(list_->RowFrame(c.firstRow)->rect().t, list_->rect().t + c.firstRow * 40 - list_->scrollOffset());
    }
    // 200 / 40 + 1 frames at most, made once and reused.
    EXPECT_LE(sink_.creates, 6);
    EXPECT_LE(list_->ChildCount(), 6u);
    int fills = sink_.fills;
    win_->PaintNow();
    EXPECT_EQ(sink_.fills, fills);  // a repaint refills nothing
    // Row 9996 is in view after the last scroll (9995 to 9999), so the next paint has to refill
    // it, and it alone.
    list_->UpdateRow(9996);
    win_->PaintNow();
    EXPECT_EQ(sink_.fills, fills + 1);
    EXPECT_EQ(sink_.filled.back(), 9996);
}

// Rows come into being during a paint, after the window was laid out: the
// window stays marked for another paint, which lays them out, so a list filled
// after its window showed does not stay blank until something else changes.
TEST_F(ListViewTest, RowsMadeDuringAPaintAreLaidOutByTheNextOne) {
    // Clears the mark left by the set-up, so that what follows is caused by the new rows alone.
    win_->PaintNow();
    EXPECT_FALSE(win_->dirty());
    list_->SetRowCount(3);
    win_->PaintNow();
    ASSERT_NE(list_->RowFrame(0), nullptr);
    EXPECT_TRUE(win_->dirty());
    // Stops after three paints, so a window that marks itself again at each paint fails the check
    // below instead of looping for ever.
    for (int i = 0; i < 3 && win_->dirty(); ++i) win_->PaintNow();
    EXPECT_FALSE(win_->dirty());
    const Element* text = list_->RowFrame(0)->FindChild("ContactNodeCtrl");
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->rect().Empty());
}

// Two rows take 80 of the 200 in view. The space below them gets no frame, and emptying the list
// also takes away the frames it had.
TEST_F(ListViewTest, FewerRowsThanSpaceAndAnEmptyList) {
    list_->SetRowCount(2);
    win_->PaintNow();
    EXPECT_NE(list_->RowFrame(1), nullptr);
    EXPECT_EQ(list_->RowFrame(2), nullptr);
    list_->SetRowCount(0);
    win_->PaintNow();
    EXPECT_EQ(list_->RowFrame(0), nullptr);
    // Five below the top would hit row 0 of a filled list; with no rows the answer is -1.
    EXPECT_EQ(list_->RowAt(list_->rect().t + 5), -1);
}

TEST_F(ListViewTest, MouseRaisesHoverSelectAndRowEvents) {
    list_->SetRowCount(50);
    win_->PaintNow();
    std::vector<std::pair<uint32_t, int>> got;
    // One listener serves all four events, so the list keeps their order across kinds. The -9 is a
    // number no row has, so an event without a row shows up as a mismatch.
    auto l = ui::MakeEventListener([&](uint32_t id, Element*, ui::Data* d) { got.push_back({id, d->Int("nItem", -9)}); });
    for (uint32_t id : {ui::EVT_LIST_HOVER, ui::EVT_LIST_SELECT, ui::EVT_LIST_ITEMDOWN, ui::EVT_LIST_ITEMRDOWN})
        list_->AddEventListener(id, l);
    // Row 2 spans 80 to 119 below the list's top, so 90 is inside it; adding 40 gives 130, inside
    // row 3.
    int y = list_->rect().t + 2 * 40 + 10, x = list_->rect().l + 20;
    win_->InjectMouseMove(x, y);
    win_->InjectMouseButton(1, true, x, y);
    win_->InjectMouseButton(1, false, x, y);
    win_->InjectMouseMove(x, y + 40);
    win_->InjectMouseButton(3, true, x, y + 40);
    win_->InjectMouseButton(3, false, x, y + 40);
    // The whole sequence is compared, so an extra, missing or reordered event fails. The right
    // button selects its row too, after its own down event. Press and release are injected back to
    // back, so this does not tell which of them raises the selection.
    std::vector<std::pair<uint32_t, int>> want = {
        {ui::EVT_LIST_HOVER, 2},       {ui::EVT_LIST_ITEMDOWN, 2}, {ui::EVT_LIST_SELECT, 2},
        {ui::EVT_LIST_HOVER, 3},       {ui::EVT_LIST_ITEMRDOWN, 3}, {ui::EVT_LIST_SELECT, 3}};
    EXPECT_EQ(got, want);
}

// The focus mark: reached by Tab or moved by the arrows the list wears it;
// a click on a row, or focus given by the program, does not.
TEST_F(ListViewTest, TheFocusMarkShowsWhenTheKeyboardBringsTheList) {
    // A second element that takes the focus, so that each case can start with the list unfocused.
    Element* button = win_->CreateChild("button", "before");
    button->SetSize(80, 30);
    list_->SetRowCount(5);
    win_->PaintNow();
    const int x = list_->rect().l + 20, y = list_->rect().t + 2 * 40 + 10;  // the third row, clear of the button
    struct Case {
        const char* how;
        std::function<void()> bring;
        bool mark;
    } cases[] = {
        {"Tab", [&] { win_->InjectKey(ui::KEY_TAB, 0); }, true},
        {"click on a row", [&] { win_->InjectMouseButton(1, true, x, y), win_->InjectMouseButton(1, false, x, y); },
         false},
        {"the program", [&] { win_->SetFocusElement(list_); }, false},
        {"click, then Down",
         [&] {
             win_->InjectMouseButton(1, true, x, y);
             win_->InjectMouseButton(1, false, x, y);
             win_->InjectKey(ui::KEY_DOWN, 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Moves the focus off the list before each case; otherwise it would still be there from
        // the case before, and Tab would lead away from it.
        win_->SetFocusElement(button);
        c.bring();
        EXPECT_EQ(win_->focused(), list_);
        EXPECT_EQ(list_->showsFocusMark(), c.mark);
        // Runs for the cases without a mark as well, where it must not bring one up.
        win_->InjectMouseButton(1, true, x, y);  // a click takes any mark away
        win_->InjectMouseButton(1, false, x, y);
        EXPECT_FALSE(list_->showsFocusMark());
    }
}

// A message listener is offered each visible row and can take over its drawing through its return
// value. The test claims one row of three and looks at the pixels afterwards.
TEST_F(ListViewTest, CustomDrawGoesToMessageListenersPerVisibleRow) {
    list_->SetRowCount(3);
    list_->SetSelected(1, true);
    std::vector<int> rows;
    list_->AddMessageListener(ui::MakeMessageListener([&](Element*, ui::Message& m) -> intptr_t {
        // Other messages come through the same listener; 0 leaves them to the list.
        if (m.id != ui::MSG_CUSTOMDRAW) return 0;
        EXPECT_EQ(m.extra, 1u);
        EXPECT_NE(gfx::GetCanvas(m.canvas), nullptr);
        rows.push_back(static_cast<int>(m.param));
        if (m.param == 1) gfx::GetCanvas(m.canvas)->FillRect(m.rect(), 0xFFFF0000);
        return m.param == 1 ? 1 : 0;  // row 1 drawn by the listener
    }));
    win_->PaintNow();
    // Sorted because the order of drawing is not checked, only that one paint asks once for each
    // of the three rows.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2}));
    gfx::Rect r1 = list_->RowFrame(1)->rect();
    // A pixel just inside row 1 is still the listener's red after the paint, so the list drew
    // nothing over it there.
    EXPECT_EQ(win_->canvas().bitmap().At(r1.l + 2, r1.t + 2), 0xFFFF0000u);
}

class ProgressTest : public UiTest {};

// A level polled ten times a second (the microphone's in a call) repaints the
// window only when it moved: the same position asks for no paint.
TEST_F(ProgressTest, OnlyAMovedPositionAsksForAPaint) {
    auto w = MakeWindow(200, 60);
    auto* bar = static_cast<ui::ProgressBar*>(w->CreateChild("progress", "MicVolumn"));
    bar->SetSize(100, 10);
    bar->SetRange(0, 100);
    // The steps build on each other, and a position is compared after clamping to 0..100. 500
    // becomes 100, which moves the bar from 41, so the following 100 changes nothing; -3 becomes 0
    // in the same way, and the 0 after it asks for no paint.
    struct Step {
        int pos;
        bool repaint;
    } steps[] = {{40, true}, {40, false}, {41, true}, {500, true}, {100, false}, {-3, true}, {0, false}};
    for (const Step& s : steps) {
        // Clears the mark of the step before, so that dirty() afterwards speaks for this SetPos
        // alone.
        w->PaintNow();
        ASSERT_FALSE(w->dirty());
        bar->SetPos(s.pos);
        EXPECT_EQ(w->dirty(), s.repaint) << s.pos;
    }
}

class ImageTest : public UiTest {};

// The first frame lasts 80 on the manual clock: it still stands at 79 and gives way at 80. Frames
// move on in Pump, so advancing the clock is always followed by a pump before the frame is read.
TEST_F(ImageTest, GifFramesAdvanceOnTheClock) {
    auto w = MakeWindow(100, 100);
    auto* img = static_cast<ui::ImageView*>(w->CreateChild("image", "Logining"));
    img->SetSize(48, 48);
    ASSERT_TRUE(img->SetImage("theme:LoginingPanel\\Logining.gif"));
    w->ShowWindow(true);
    EXPECT_EQ(img->frame(), 0);
    clock_.Advance(79);
    ui::Pump();
    EXPECT_EQ(img->frame(), 0);
    clock_.Advance(1);
    ui::Pump();
    EXPECT_EQ(img->frame(), 1);
    // Starts from frame 1, so eleven more steps of 80 make twelve in all and bring back frame 0.
    for (int i = 0; i < 11; ++i) {
        clock_.Advance(80);
        ui::Pump();
    }
    EXPECT_EQ(img->frame(), 0);  // twelve frames, then round again
    // A name that leads to no picture is reported by the return value.
    EXPECT_FALSE(img->SetImage("theme:NoSuchImage.png"));
}

class RichTextTest : public UiTest {};

// Checks the parser alone: entities are decoded, a break becomes a newline, bold tags vanish from
// the plain text, and a link keeps its label. Markup that does not close is kept whole as text and
// yields no link.
TEST_F(RichTextTest, MarkupBecomesRuns) {
    struct Case {
        std::u16string markup;
        std::u16string plain;
        size_t links;
        std::string label;
    } cases[] = {
        {u"plain text", u"plain text", 0, ""},
        {u"see <link label=\"__MsgboxExTextLink\" config=\"RSLinkTextHandNode\">http://a.b/c</link> now", u"see http://a.b/c now",
         1, "__MsgboxExTextLink"},
        {u"a &lt;b&gt; &amp; c", u"a <b> & c", 0, ""},
        {u"one<br/>two", u"one\ntwo", 0, ""},
        {u"<b>bold</b> and <link label=\"link\">go</link>", u"bold and go", 1, "link"},
        {u"broken <link label=\"x\">markup", u"broken <link label=\"x\">markup", 0, ""},  // shown as typed
    };
    for (auto& c : cases) {
        // Made without a window or a paint, as the runs are there as soon as the text is set.
        ui::RichText rt;
        rt.SetText(c.markup);
        EXPECT_EQ(rt.PlainText(), c.plain) << gfx::Utf16ToUtf8(c.markup);
        size_t links = 0;
        std::string label;
        // Counts runs and not links, so the expected 1 also says that a link's text is not split
        // over several runs.
        for (auto& r : rt.runs())
            if (r.link) {
                ++links;
                label = r.label;
            }
        EXPECT_EQ(links, c.links) << gfx::Utf16ToUtf8(c.markup);
        EXPECT_EQ(label, c.label);
    }
}

TEST_F(RichTextTest, ClickingALinkRaisesItsLabelAndText) {
    auto w = MakeWindow(400, 100);
    auto* rt = static_cast<ui::RichText*>(w->CreateChild("richtext", "TextStatic"));
    rt->SetSize(400, 40);
    rt->SetText(u"<link label=\"link\" config=\"RSLinkTextHandNode\">Try again</link> or not");
    // Holds a reference to the event's data, which is read after the listener has returned.
    Ref<ui::Data> got;
    int events = 0;
    rt->AddEventListener(ui::EVT_RICHLINK, ui::MakeEventListener([&](uint32_t, Element*, ui::Data* d) {
        ++events;
        got = d;
    }));
    w->PaintNow();
    int lh = gfx::LineHeight(rt->font());
    // The text is one line centred in the element's height, and this aims at the middle of that
    // line. With a line height of 16 in 40: (40 - 16) / 2 + 8 = 20.
    int y = rt->rect().t + (rt->rect().h() - lh) / 2 + lh / 2;
    w->InjectMouseButton(1, true, rt->rect().l + 5, y);
    w->InjectMouseButton(1, false, rt->rect().l + 5, y);
    ASSERT_EQ(events, 1);
    std::u16string label, text;
    got->GetText("strLabel", label);
    got->GetText("strText", text);
    EXPECT_EQ(label, u"link");
    EXPECT_EQ(text, u"Try again");
    // The plain text after the link raises nothing.
    int x = rt->rect().l + gfx::TextWidth(rt->font(), u"Try again or n");
    // Here x is the end of "Try again or n", measured in the element's own font, so the click
    // lands on text but clear of the link whatever the font's widths are.
    w->InjectMouseButton(1, true, x, y);
    w->InjectMouseButton(1, false, x, y);
    EXPECT_EQ(events, 1);
}

// Exact counts are asked for only where the font cannot matter: one short word, and three lines
// made by breaks. The wrapped text has bounds instead, at least four rows and then more at half
// the width.
TEST_F(RichTextTest, RowCountFollowsTheWidth) {
    auto w = MakeWindow(400, 300);
    auto* rt = static_cast<ui::RichText*>(w->CreateChild("richtext", "t"));
    rt->SetSize(270, 200);
    rt->SetText(u"short");
    w->PaintNow();
    EXPECT_EQ(rt->RowCount(), 1);
    std::u16string longText;
    for (int i = 0; i < 40; ++i) longText += u"word ";
    rt->SetText(longText);
    w->PaintNow();
    int rows = rt->RowCount();
    EXPECT_GE(rows, 4);
    rt->SetSize(135, 200);
    w->PaintNow();
    EXPECT_GT(rt->RowCount(), rows);
    rt->SetText(u"a<br/>b<br/>c");
    // There is no paint between the new text and this call, so RowCount must bring the line
    // breaking up to date by itself.
    EXPECT_EQ(rt->RowCount(), 3);
}

// Keys and text are injected into the window, not the edit, so the edit has to hold the focus for
// them to arrive; the set-up gives it that and starts counting change events.
class EditTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        win_ = MakeWindow();
        edit_ = static_cast<ui::Edit*>(win_->CreateChild("edit", "YloPassword"));
        edit_->SetSize(200, 30);
        edit_->SetFocus();
        edit_->AddEventListener(ui::EVT_EDIT_CHANGE,
                                ui::MakeEventListener([this](uint32_t, Element*, ui::Data*) { ++changes_; }));
    }
    void Key(uint32_t k, uint32_t mods = 0) { win_->InjectKey(k, mods); }
    Ref<ui::Window> win_;
    ui::Edit* edit_ = nullptr;
    int changes_ = 0;
};

// Each case goes on from the text, caret and selection the one before left, so the order matters.
// After Home and X the caret stands behind the X; Shift+Right selects the a, Y replaces it to give
// XYb, and Delete then removes the b after the caret.
TEST_F(EditTest, KeysEditTheText) {
    struct Case {
        const char* what;
        std::function<void()> act;
        std::u16string want;
    } cases[] = {
        {"typing", [&] { win_->InjectText(u"abc"); }, u"abc"},
        {"backspace", [&] { Key(ui::KEY_BACK); }, u"ab"},
        {"home then type", [&] { Key(ui::KEY_HOME); win_->InjectText(u"X"); }, u"Xab"},
        {"shift-right selects, typing replaces", [&] { Key(ui::KEY_RIGHT, ui::KEYMOD_SHIFT); win_->InjectText(u"Y"); }, u"XYb"},
        {"delete", [&] { Key(ui::KEY_DELETE); }, u"XY"},
        {"select all, cut, paste twice", [&] { Key('A', ui::KEYMOD_CTRL); Key('X', ui::KEYMOD_CTRL); Key('V', ui::KEYMOD_CTRL); Key('V', ui::KEYMOD_CTRL); }, u"XYXY"},
        {"undo", [&] { Key('Z', ui::KEYMOD_CTRL); }, u"XY"},
        {"control characters are dropped", [&] { win_->InjectText(u"\t\x01"); }, u"XY"},
    };
    // Inserting, removing or moving a case changes the expected text of those after it. Undo, for
    // one, takes back just the second of the two pastes.
    for (auto& c : cases) {
        c.act();
        EXPECT_EQ(edit_->text(), c.want) << c.what;
    }
    // A lower bound, as the number of events a typed string raises is not fixed here. The cases
    // change the text at least nine times.
    EXPECT_GT(changes_, 5);
}

TEST_F(EditTest, PasswordModeMasksAndKeepsTheTextOffTheClipboard) {
    // A known text on the clipboard, so that an attempted copy or cut would show as a change.
    ui::SetClipboardText(u"before");
    edit_->SetPasswordMode(true);
    win_->InjectText(u"secret");
    Key('A', ui::KEYMOD_CTRL);
    Key('C', ui::KEYMOD_CTRL);
    Key('X', ui::KEYMOD_CTRL);
    EXPECT_EQ(ui::GetClipboardText(), u"before");
    // Cut must not only leave the clipboard alone but also keep the text; removing it would lose
    // what the user typed.
    EXPECT_EQ(edit_->text(), u"secret");
    edit_->SetPasswordMode(false);
    // No new Ctrl+A: the selection made in password mode is still there, so the copy works as soon
    // as the mode is off.
    Key('C', ui::KEYMOD_CTRL);
    EXPECT_EQ(ui::GetClipboardText(), u"secret");
}

// Text over the limit is cut at the last character that still fits, not refused as a whole, and
// the limit can be counted in two ways.
TEST_F(EditTest, LimitCountsUnitsOrUtf8Bytes) {
    edit_->SetLimit(4);
    win_->InjectText(u"abcdef");
    EXPECT_EQ(edit_->text(), u"abcd");
    edit_->SetText(u"");
    // In bytes the text would need 3 + 3 + 1 + 1 = 8, one more than allowed.
    edit_->SetLimit(7, "utf8");
    win_->InjectText(u"备注ab");  // 3 + 3 + 1 bytes fit; the b does not
    EXPECT_EQ(edit_->text(), u"备注a");
    ui::SetClipboardText(u"x\r\ny");
    edit_->SetText(u"");
    // With 0 the two characters go in, so 0 means no limit, not room for nothing.
    edit_->SetLimit(0);
    Key('V', ui::KEYMOD_CTRL);
    EXPECT_EQ(edit_->text(), u"xy");  // one line
}

// Text being composed is kept apart from the edit's text until it is committed, and then goes in
// at the caret, here between a and b.
TEST_F(EditTest, InputMethodCompositionThenCommitReachesTheEdit) {
    win_->InjectText(u"ab");
    Key(ui::KEY_LEFT);
    win_->InjectComposition(u"ni", 2);
    EXPECT_EQ(edit_->composition(), u"ni");
    EXPECT_EQ(edit_->text(), u"ab");  // not committed yet
    // A further composition takes the place of the one before; it is not added to it.
    win_->InjectComposition(u"你好", 2);
    win_->PaintNow();
    // The commit arrives by the same call as typed text, and it also ends the composition.
    win_->InjectText(u"你好");
    EXPECT_EQ(edit_->text(), u"a你好b");
    EXPECT_TRUE(edit_->composition().empty());
}

// The open list's rows: the item's picture at the row's left, cut round by
// the item mask (a square picture's corners show the row's white) or drawn
// whole without one, then the item's text over its second text, in the item
// font.
TEST_F(UiTest, ComboRowsDrawThePictureCutByTheMaskAndTheTextsInTheItemFont) {
    testsupport::TempDir dir;
    constexpr gfx::Color kTop = 0xFFE07020, kBottom = 0xFF208A80;
    gfx::Bitmap square(40, 40, gfx::Premul(kTop));
    // Colours the lower half, rows 20 to 39. Drawn at 32 x 32 the seam moves from 20 to 16, which
    // is where the checks below expect it.
    for (int y = 20; y < 40; ++y)
        for (int x = 0; x < 40; ++x) square.row(y)[x] = gfx::Premul(kBottom);
    ASSERT_TRUE(gfx::SavePng(square, dir / "square.png"));
    struct Case {
        const char* name;
        const char* mask;
        float fontSize;
    };
    const Case cases[] = {
        {"round mask, small font", "theme:MainPanel\\head_mask.hvt", 10.0f},
        {"no mask, large font", "", 20.0f},
    };
    // Compares the three low bytes and leaves the top one out. Each may differ by up to 24, which
    // leaves room for scaling and blending while the two halves and white stay apart.
    auto near = [](uint32_t a, uint32_t b) {
        for (int s = 0; s < 24; s += 8)
            if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 24) return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = MakeWindow(300, 200);
        auto* combo = static_cast<ui::Combo*>(w->CreateChild("combo", "c"));
        combo->SetPos(10, 10);
        combo->SetSize(260, 30);
        // Starts from the combo's own font and changes just the size, so the measured text widths
        // depend on nothing else.
        gfx::FontSpec f = combo->font();
        f.size = c.fontSize;
        combo->SetItemFont(f);
        combo->SetItemMask(c.mask);
        combo->AddItem(u"10001", nullptr, dir / "square.png", u"alice");
        w->PaintNow();
        w->InjectMouseButton(1, true, combo->rect().r - 5, combo->rect().t + 5);  // the arrow
        w->InjectMouseButton(1, false, combo->rect().r - 5, combo->rect().t + 5);
        ASSERT_TRUE(combo->listOpen());
        // The open list has to be painted before its rows have rectangles and pixels to look at.
        w->PaintNow();
        Element* list = w->FindChild("ComboList");
        ASSERT_NE(list, nullptr);
        const gfx::Rect row = list->ChildAt(0)->rect();
        const gfx::Bitmap& px = w->canvas().bitmap();
        // The picture: 32 x 32, 8 from the row's left, centred in its height.
        const int hl = row.l + 8, ht = row.t + (row.h() - 32) / 2;
        // Both samples lie in the middle column, ten above and ten below the centre, so they are
        // off the seam and well inside a circle of radius 16, with or without the mask.
        EXPECT_TRUE(near(px.At(hl + 16, ht + 6), kTop)) << std::hex << px.At(hl + 16, ht + 6);
        EXPECT_TRUE(near(px.At(hl + 16, ht + 26), kBottom)) << std::hex << px.At(hl + 16, ht + 26);
        const bool masked = *c.mask != 0;
        // The four points are one pixel in from the corners. From the centre that is about 15 *
        // 1.41 = 21, beyond the radius of 16, so a round mask removes them; unmasked, the upper
        // pair shows the top colour and the lower pair the bottom one.
        for (auto [x, y] : {std::pair{hl + 1, ht + 1}, {hl + 30, ht + 1}, {hl + 1, ht + 30}, {hl + 30, ht + 30}})
            EXPECT_TRUE(near(px.At(x, y), masked ? 0xFFFFFFFF : (y < ht + 16 ? kTop : kBottom)))
                << x - hl << "," << y - ht << " " << std::hex << px.At(x, y);
        // The texts right of the picture: the account's ink as wide as the
        // item font draws it, the nick name's on the line under it.
        const int lh = gfx::LineHeight(f), top = row.t + (row.h() - 2 * lh) / 2;
        // Width from the first to the last column holding a dark pixel in rows y0 up to but not
        // including y1. It starts 36 from the picture's left edge, four past its right side. With
        // no ink, l stays at the bitmap's width and r at -1, so the result is negative and the
        // comparison fails.
        auto inkSpan = [&](int y0, int y1) {
            int l = px.width(), r = -1;
            for (int y = y0; y < y1; ++y)
                for (int x = hl + 36; x < row.r - 30; ++x)
                    if ((px.At(x, y) & 0xFF) < 200) l = std::min(l, x), r = std::max(r, x);
            return r - l + 1;
        };
        // (ink is a little narrower than the advance: its side bearings)
        const int account = gfx::TextWidth(f, u"10001"), nick = gfx::TextWidth(f, u"alice");
        // An eighth of the width is allowed, 5 for a text 40 wide. The two cases use sizes 10 and
        // 20, so a row drawn in some other size would miss by far more in at least one of them.
        EXPECT_NEAR(inkSpan(top, top + lh), account, account / 8);
        EXPECT_NEAR(inkSpan(top + lh, top + 2 * lh), nick, nick / 8);
    }
}

}  // namespace
