// Events and messages: what a person's input raises, in which order message
// listeners see messages, and how elements leave the tree.
#include <fstream>
#include <map>

#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Data;
using ui::Element;
using ui::Ref;

// Logs the events of the elements it listens to: events keeps the order with the name of the
// element, last the newest data for each id. The listener captures this, so a Recorder must stay
// where it was made for as long as those elements can raise the events.
struct Recorder {
    std::vector<std::pair<uint32_t, std::string>> events;
    // Holding a Ref lets a test read the event's data after the dispatch is over. Indexing with an
    // id that was not raised inserts an empty Ref, so check that the event came first.
    std::map<uint32_t, Ref<Data>> last;
    Ref<ui::EventListener> listener = ui::MakeEventListener([this](uint32_t id, Element* e, Data* d) {
        events.push_back({id, e->name()});
        last[id] = d;
    });
    // One listener serves all elements and ids, which puts their events into a single sequence.
    void Listen(Element* e, std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) e->AddEventListener(id, listener);
    }
    bool Saw(uint32_t id) const {
        for (auto& ev : events)
            if (ev.first == id) return true;
        return false;
    }
};

class Dispatch : public UiTest {};

TEST_F(Dispatch, InputRaisesTheWidgetsEvents) {
    struct Case {
        const char* kind;
        std::vector<uint32_t> want;  // raised by one click, in order
    } cases[] = {
        {"button", {ui::EVT_CLICK}},
        {"link", {ui::EVT_LINK, ui::EVT_CLICK}},
        {"check", {ui::EVT_CHECK, ui::EVT_CHECKFACE, ui::EVT_CLICK}},
        {"tabbutton", {}},  // outside a tab control: a plain click
    };
    for (auto& c : cases) {
        auto w = MakeWindow();
        Element* e = w->CreateChild(c.kind, "target");
        e->SetSize(100, 30);
        Recorder r;
        // Each kind is listened to for all four ids, so an event that does not belong to it fails
        // the comparison as well as a missing one.
        r.Listen(e, {ui::EVT_CLICK, ui::EVT_LINK, ui::EVT_CHECK, ui::EVT_CHECKFACE});
        Click(w.get(), e);
        std::vector<uint32_t> got;
        for (auto& ev : r.events) got.push_back(ev.first);
        // The empty list in the tabbutton row is not compared; this branch expects one EVT_CLICK
        // and nothing else.
        if (std::string(c.kind) == "tabbutton") EXPECT_EQ(got, std::vector<uint32_t>{ui::EVT_CLICK});
        else EXPECT_EQ(got, c.want) << c.kind;
        w->Close();
    }
}

// Two clicks take the box on and off again. The first must report bChecked true and nFace 1, the
// second nFace 0.
TEST_F(Dispatch, CheckEventsCarryTheNewState) {
    auto w = MakeWindow();
    auto* chk = static_cast<ui::CheckButton*>(w->CreateChild("check", "c"));
    chk->SetSize(100, 20);
    Recorder r;
    r.Listen(chk, {ui::EVT_CHECK, ui::EVT_CHECKFACE});
    Click(w.get(), chk);
    bool on = false;
    ASSERT_TRUE(r.last[ui::EVT_CHECK]->GetBool("bChecked", on));
    EXPECT_TRUE(on);
    // The default of -1 is neither face, so data without nFace cannot pass for an unchecked box.
    EXPECT_EQ(r.last[ui::EVT_CHECKFACE]->Int("nFace", -1), 1);
    Click(w.get(), chk);
    EXPECT_FALSE(chk->checked());
    EXPECT_EQ(r.last[ui::EVT_CHECKFACE]->Int("nFace", -1), 0);
}

TEST_F(Dispatch, DisabledOrHiddenElementsRaiseNothing) {
    auto w = MakeWindow();
    Element* b = w->CreateChild("button", "b");
    b->SetSize(100, 30);
    Recorder r;
    r.Listen(b, {ui::EVT_CLICK});
    b->Enable(false);
    Click(w.get(), b);
    // Enabled again before it is hidden, so the second click tests hiding alone.
    b->Enable(true);
    b->Hide();
    Click(w.get(), b);
    EXPECT_TRUE(r.events.empty());
    b->Show();
    Click(w.get(), b);
    // The last click shows that the button does work and that the earlier silence came from its
    // state. A count of 1 also shows that the two refused clicks were not saved up and raised
    // later.
    EXPECT_EQ(r.events.size(), 1u);
}

// A click needs both the press and the release on the button. The point 150,150 lies outside its
// 100 by 30 area and 10,10 inside it; the first gesture enters the button while pressed, the
// second leaves it.
TEST_F(Dispatch, PressOutsideThenReleaseInsideIsNoClick) {
    auto w = MakeWindow();
    Element* b = w->CreateChild("button", "b");
    b->SetSize(100, 30);
    Recorder r;
    r.Listen(b, {ui::EVT_CLICK});
    w->InjectMouseButton(1, true, 150, 150);
    w->InjectMouseButton(1, false, 10, 10);
    w->InjectMouseButton(1, true, 10, 10);
    w->InjectMouseButton(1, false, 150, 150);
    EXPECT_TRUE(r.events.empty());
}

TEST_F(Dispatch, MessagesReachListenersInnermostFirstAndStopWhenHandled) {
    auto w = MakeWindow();
    Element* outer = w->CreateChild("frame", "outer");
    Element* inner = outer->CreateChild("frame", "inner");
    std::vector<std::string> seen;
    // Makes a listener that logs its holder and the element it is handed, then returns a fixed
    // answer. In "outer:inner" the listener sits on outer while the message was sent to inner. who
    // and answer are captured by value because the listener runs after this call has returned.
    auto at = [&](const char* who, intptr_t answer) {
        return ui::MakeMessageListener([&seen, who, answer](Element* e, ui::Message& m) -> intptr_t {
            if (m.id == ui::MSG_KEYDOWN) seen.push_back(std::string(who) + ":" + e->name());
            return answer;
        });
    };
    // An answer of 0 passes the message on to the parent; any other answer ends the walk and
    // becomes the result of SendMessage. In the second row inner answers 0, outer answers 7, the
    // window sees nothing and the sender gets 7.
    struct Case {
        intptr_t innerAnswer, outerAnswer;
        std::vector<std::string> want;
        intptr_t result;
    } cases[] = {
        {0, 0, {"inner:inner", "outer:inner", "window:inner"}, 0},
        {0, 7, {"inner:inner", "outer:inner"}, 7},
        {5, 7, {"inner:inner"}, 5},
    };
    for (auto& c : cases) {
        seen.clear();
        auto li = at("inner", c.innerAnswer), lo = at("outer", c.outerAnswer), lw = at("window", 0);
        inner->AddMessageListener(li);
        outer->AddMessageListener(lo);
        w->AddMessageListener(lw);
        ui::Message m;
        m.id = ui::MSG_KEYDOWN;
        m.param = 'A';
        EXPECT_EQ(inner->SendMessage(m), c.result);
        EXPECT_EQ(seen, c.want);
        // The elements are shared by all the cases. A listener left behind would log again in the
        // next case and might stop the message with its old answer.
        inner->RemoveMessageListener(li.get());
        outer->RemoveMessageListener(lo.get());
        w->RemoveMessageListener(lw.get());
    }
}

TEST_F(Dispatch, MouseMessagesFollowTheGesture) {
    auto w = MakeWindow();
    Element* e = w->CreateChild("frame", "f");
    e->SetSize(100, 40);
    std::vector<uint32_t> ids;
    e->AddMessageListener(ui::MakeMessageListener([&](Element*, ui::Message& m) -> intptr_t {
        // The range keeps the mouse messages in the list and leaves out others the element may
        // get, such as the paint messages, whose ids are in the 900s.
        if (m.id >= 102 && m.id <= 113) ids.push_back(m.id);
        return 0;
    }));
    w->InjectMouseMove(10, 10);
    // The last argument, 2, makes this press a double click: MSG_DBLCLICK follows MSG_LBUTTONDOWN,
    // and the release still gives MSG_LBUTTONUP and MSG_CLICK.
    w->InjectMouseButton(1, true, 10, 10, 2);
    w->InjectMouseButton(1, false, 10, 10);
    w->InjectMouseButton(3, true, 10, 10);
    w->InjectMouseButton(3, false, 10, 10);
    // Moving off the element gives it MSG_MOUSELEAVE and no further MSG_MOUSEMOVE.
    w->InjectMouseMove(200, 150);
    std::vector<uint32_t> want = {ui::MSG_MOUSEENTER, ui::MSG_MOUSEMOVE, ui::MSG_LBUTTONDOWN, ui::MSG_DBLCLICK,
                                  ui::MSG_LBUTTONUP, ui::MSG_CLICK, ui::MSG_RBUTTONDOWN, ui::MSG_RBUTTONUP,
                                  ui::MSG_RCLICK, ui::MSG_MOUSELEAVE};
    EXPECT_EQ(ids, want);
}

TEST_F(Dispatch, DestroyTellsListenersChildrenFirstAndOnce) {
    auto w = MakeWindow();
    Element* parent = w->CreateChild("frame", "parent");
    Element* child = parent->CreateChild("frame", "child");
    std::vector<std::string> order;
    auto dl = ui::MakeDestroyListener([&](Element* e) { order.push_back("d:" + e->name()); });
    Recorder r;
    parent->AddDestroyListener(dl);
    child->AddDestroyListener(dl);
    r.Listen(parent, {ui::EVT_DESTROYED});
    // These references keep both objects valid after they leave the tree, so that the second
    // Destroy and the IsAlive check below have something to act on.
    Ref<Element> keepChild(child), keepParent(parent);
    parent->Destroy();
    parent->Destroy();
    EXPECT_EQ(order, (std::vector<std::string>{"d:child", "d:parent"}));
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_FALSE(keepChild->IsAlive());
    EXPECT_EQ(w->FindChild("parent"), nullptr);
}

// The listener answers through the event's data: RequestClose returns false and leaves the window
// alive when bCancelClose is true. cancel is captured by reference, so the same listener refuses
// the first request and lets the second through.
TEST_F(Dispatch, WindowCloseCanBeCancelled) {
    auto w = MakeWindow();
    bool cancel = true;
    int closes = 0;
    w->AddEventListener(ui::EVT_CLOSE, ui::MakeEventListener([&](uint32_t, Element*, Data* d) {
        ++closes;
        d->SetBool("bCancelClose", cancel);
    }));
    EXPECT_FALSE(w->RequestClose());
    EXPECT_TRUE(w->IsAlive());
    cancel = false;
    EXPECT_TRUE(w->RequestClose());
    EXPECT_FALSE(w->IsAlive());
    EXPECT_EQ(closes, 2);
}

TEST_F(Dispatch, RadioGroupTabsSliderAndComboReportChoices) {
    auto w = MakeWindow(400, 300);
    auto* group = static_cast<ui::RadioGroup*>(w->CreateChild("radiogroup", "g"));
    group->SetFlow(ui::Flow::Vertical);
    group->SetSize(200, 60);
    auto* a = group->CreateChild("radio", "ExitApp");
    auto* b = group->CreateChild("radio", "Minsize_NoExit");
    a->SetSize(200, 30);
    b->SetSize(200, 30);
    ASSERT_TRUE(group->Select("Minsize_NoExit"));
    EXPECT_EQ(group->SelectedName(), "Minsize_NoExit");
    // Choosing a radio button by mouse must also clear the one that Select had set, since a group
    // has one choice.
    Click(w.get(), a);
    EXPECT_EQ(group->SelectedValue(), "ExitApp");
    EXPECT_FALSE(static_cast<ui::RadioButton*>(b)->checked());

    auto* slider = static_cast<ui::Slider*>(w->CreateChild("slider", "s"));
    // The qualified call picks the SetPos that places the element in the window; the slider's own
    // position is the value that pos() returns.
    slider->Element::SetPos(0, 100);
    slider->SetSize(100, 20);
    Recorder r;
    r.Listen(slider, {ui::EVT_SLIDER_CHANGE});
    w->PaintNow();
    // A press 75 pixels into a track 100 wide gives position 75, with no dragging needed.
    w->InjectMouseButton(1, true, slider->rect().l + 75, slider->rect().t + 5);
    w->InjectMouseButton(1, false, slider->rect().l + 75, slider->rect().t + 5);
    EXPECT_EQ(slider->pos(), 75);
    EXPECT_EQ(r.last[ui::EVT_SLIDER_CHANGE]->Int("nPos"), 75);

    auto* combo = static_cast<ui::Combo*>(w->CreateChild("combo", "c"));
    combo->SetPos(0, 200);
    combo->SetSize(200, 30);
    combo->AddItem(u"first");
    combo->AddItem(u"second");
    Recorder rc;
    rc.Listen(combo, {ui::EVT_COMBO_SELECT, ui::EVT_COMBO_SELCHANGE, ui::EVT_COMBO_CLOSEUP});
    w->PaintNow();
    w->InjectMouseButton(1, true, combo->rect().r - 5, combo->rect().t + 5);  // the arrow opens the list
    w->InjectMouseButton(1, false, combo->rect().r - 5, combo->rect().t + 5);
    ASSERT_TRUE(combo->listOpen());
    // The open list is looked up by name from the window, not from the combo. Its children count
    // from 0, so ChildAt(1) is "second".
    Element* list = w->FindChild("ComboList");
    ASSERT_NE(list, nullptr);
    Click(w.get(), list->ChildAt(1));
    EXPECT_FALSE(combo->listOpen());
    EXPECT_EQ(combo->selectedIndex(), 1);
    EXPECT_EQ(combo->text(), u"second");
    EXPECT_EQ(rc.last[ui::EVT_COMBO_SELECT]->Int("nIndex", -1), 1);
    EXPECT_TRUE(rc.Saw(ui::EVT_COMBO_SELCHANGE));
    EXPECT_TRUE(rc.Saw(ui::EVT_COMBO_CLOSEUP));
}

TEST_F(Dispatch, TabControlMakesPagesAndReportsTheButton) {
    ui::Ref<Element> main = ui::CreateFromLayout("platformlyml:Camvale.xml|MainWnd");
    auto* w = static_cast<ui::Window*>(main.get());
    auto* tabs = Find<ui::TabCtrl>(w, "TabCtrl");
    ASSERT_NE(tabs, nullptr);
    tabs->SetPageContainer(w->FindChild("TabPageContainer"));
    std::vector<std::string> made;
    // The factory fills a page the first time its tab is selected; later visits show the same page
    // again, which is why three clicks after SelectTab add only TB_History to made.
    tabs->SetPageFactory([&](ui::TabCtrl*, const std::string& name, Element* page) {
        made.push_back(name);
        page->CreateChild("listview", name + "List");
        return true;
    });
    Recorder r;
    r.Listen(tabs, {ui::EVT_TAB_CHANGED});
    // With false as the second argument the tab changes without EVT_TAB_CHANGED, so the three
    // events counted below come from the clicks.
    ASSERT_TRUE(tabs->SelectTab("TB_Contact", false));
    EXPECT_TRUE(r.events.empty());
    Click(w, w->FindChild("TB_History"));
    Click(w, w->FindChild("TB_Contact"));
    Click(w, w->FindChild("TB_History"));
    EXPECT_EQ(made, (std::vector<std::string>{"TB_Contact", "TB_History"}));  // made once each
    ASSERT_EQ(r.events.size(), 3u);
    auto* button = dynamic_cast<ui::TabButton*>(r.last[ui::EVT_TAB_CHANGED]->GetObject("pTabButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->name(), "TB_History");
    EXPECT_EQ(button->state(), 3);
    EXPECT_EQ(Find<ui::TabButton>(w, "TB_Contact")->state(), 0);
    EXPECT_TRUE(tabs->PageOf("TB_History")->visible());
    EXPECT_FALSE(tabs->PageOf("TB_Contact")->visible());
    EXPECT_EQ(tabs->PageOf("TB_History")->GetData()->Int("nListType"), 20);
}

TEST_F(Dispatch, LayoutCustomObjectsComeFromTheFactoryWithTheirAttributes) {
    struct Custom : ui::Element {
        Custom() : Element("CZRRoundHead") {}
        std::string file;
        bool created = false;
        // The base call handles the common attributes, such as the size that gives the width of 40
        // below; without it only file would be read.
        void ApplyAttributes(const Data& a) override {
            Element::ApplyAttributes(a);
            a.GetUtf8("file", file);
        }
        void OnCreated() override { created = true; }
    };
    std::vector<std::string> asked;
    // Asked for the class of an object tag and for an unknown tag name alike. A null answer makes
    // the layout fall back to a plain frame.
    ui::SetCustomObjectFactory([&](const std::string& cls) -> Ref<Element> {
        asked.push_back(cls);
        return cls == "CZRRoundHead" ? Ref<Element>(new Custom()) : nullptr;
    });
    std::string path = ::testing::TempDir() + "/custom_layout.xml";
    {
        // The inner scope closes the stream, so the whole text is on disk before the layout is
        // read.
        std::ofstream f(path);
        f << "<layout><frame id=\"Row\"><object class=\"CZRRoundHead\" name=\"Head\" file=\"theme:Head\\1.png\" size=\"40,40\"/>"
             "<CZRUnknown name=\"Other\"/></frame></layout>";
    }
    // Sends each path with the platformlyml: prefix to the temporary file and leaves others as
    // they are; rfind from position 0 is a prefix test.
    ui::SetPathResolver([path](const std::string& p) { return p.rfind("platformlyml:", 0) == 0 ? path : p; });
    Ref<Element> row = ui::CreateFromLayout("platformlyml:custom_layout.xml|Row");
    ASSERT_TRUE(row);
    auto* head = dynamic_cast<Custom*>(row->FindChild("Head"));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->file, "theme:Head\\1.png");
    EXPECT_TRUE(head->created);
    EXPECT_EQ(head->width(), 40);
    EXPECT_EQ(asked, (std::vector<std::string>{"CZRRoundHead", "CZRUnknown"}));
    ASSERT_NE(row->FindChild("Other"), nullptr);  // an unknown class still gives a frame
    EXPECT_EQ(row->FindChild("Other")->kind(), "frame");
    // An id that is not in the file and a string without the bar both give an empty Ref.
    EXPECT_FALSE(ui::CreateFromLayout("platformlyml:custom_layout.xml|Missing"));
    EXPECT_FALSE(ui::CreateFromLayout("no bar here"));
    // The factory holds a reference to asked, a local of this test, so it must be gone before the
    // test returns.
    ui::SetCustomObjectFactory(nullptr);
}

TEST_F(Dispatch, DataObjectsConvertBetweenKinds) {
    Ref<Data> d = Data::Create();
    // The sum is 2 to the power 40, whose low 32 bits are all zero: a value cut to 32 bits would
    // read back as 0.
    d->SetU64("CAVCanvasRender_u64Key", 0xFFFFFFFFFFull + 1);
    d->SetText("type", std::string("0x134"));
    d->SetText("smallSize", std::string("355,176"));
    d->SetBool("bChecked", true);
    uint64_t u = 0;
    ASSERT_TRUE(d->GetU64("CAVCanvasRender_u64Key", u));
    EXPECT_EQ(u, 0x10000000000ull);
    EXPECT_EQ(d->TypeOf("CAVCanvasRender_u64Key"), ui::VT::U64);
    EXPECT_EQ(static_cast<uint32_t>(ui::VT::U64), 0x11u);
    uint32_t t = 0;
    // Text with a 0x prefix is read as hexadecimal, so "0x134" gives 308.
    ASSERT_TRUE(d->GetU32("type", t));
    EXPECT_EQ(t, 0x134u);
    int a = 0, b = 0;
    ASSERT_TRUE(d->GetPair("smallSize", a, b));
    // "355,176" splits at the comma, and 355 + 176 = 531.
    EXPECT_EQ(a + b, 531);
    EXPECT_EQ(d->Int("bChecked"), 1);
    int32_t missing;
    EXPECT_FALSE(d->GetI32("nothing", missing));
    d->SetText("word", std::string("abc"));
    // Text that is no number fails like an absent key; missing has no initial value, so only the
    // result of the call may be used.
    EXPECT_FALSE(d->GetI32("word", missing));
    EXPECT_TRUE(d->Remove("word"));
    EXPECT_FALSE(d->Has("word"));
}

}  // namespace
