// Lookup by name, layout creation on behalf of a core, typed creation,
// tab pages through the page-factory sink, data objects, CreateInstance.
#include "bind_testing.h"
#include "platform/baselib/core.h"
#include "shell/bindings/HVSinks.h"
#include "shell/bindings/Util.h"

namespace {

class BindUtilHVTest : public bindtest::BindTest {
protected:
    // The platform core is configured after the base class is up and ended before it goes down.
    // The layout references in these tests need it for the "platform" name.
    void SetUp() override {
        BindTest::SetUp();
        Util::Boot::InitPlatformCoreConfig();
    }
    void TearDown() override {
        Util::Misc::OnExitCoreCenter();
        BindTest::TearDown();
    }
    // A function that returns a value cannot use ASSERT, so a failed creation is only recorded and
    // an empty pointer comes back. Callers that go on to use the window should check it first.
    zr::ComPtr<IHVPopupWin> Create(const char16_t* ref) {
        zr::ComPtr<IHVPopupWin> w;
        EXPECT_EQ(Util::HV::CreateHVElementByLymlForCore(ref, &w, nullptr), S_OK);
        return w;
    }
};

TEST_F(BindUtilHVTest, FindElementByNameAsksForTheInterface) {
    zr::ComPtr<IHVPopupWin> w = Create(u"platformlyml:Camvale.xml|LoginWnd");
    ASSERT_TRUE(w);
    // The same name is asked for different interfaces to show which faces an element answers: the
    // combo box also answers as an edit and the check button as a button, but not the other way
    // round.
    struct Case {
        const char16_t* name;
        const zr::IID* iid;
        bool found;
    } cases[] = {
        {u"YloNumber", &IHVComboBox::kIID, true},     {u"YloNumber", &IHVEdit::kIID, true},
        {u"YloPassword", &IHVEdit::kIID, true},       {u"YloPassword", &IHVComboBox::kIID, false},
        {u"AutoLogin", &IHVCheckButton::kIID, true},  {u"AutoLogin", &IHVButton::kIID, true},
        {u"Login", &IHVButton::kIID, true},           {u"Login", &IHVCheckButton::kIID, false},
        {u"headimage", &IHVFrame::kIID, true},        {u"TitleText", &IHVStatic::kIID, true},
        {u"headimage", &IHVWin::kIID, false},         {u"NoSuchName", &IHVFrame::kIID, false},
    };
    for (auto& c : cases) {
        // The start value is neither null nor a real pointer, so a failed lookup passes only if it
        // clears the out pointer itself.
        void* out = reinterpret_cast<void*>(1);
        bool ok = Util::HV::FindElementByNameRaw(w.Get(), c.name, *c.iid, &out);
        EXPECT_EQ(ok, c.found) << ZRUtf16ToUtf8(c.name) << " " << zr::GuidToString(*c.iid);
        EXPECT_EQ(out != nullptr, c.found);
        // A found interface comes with a reference of its own, which has to be released for each
        // row of the table.
        if (out) static_cast<zr::IUnknown*>(out)->Release();
    }
    EXPECT_EQ(Asserts().size(), 0u);  // not found is no report

    zr::ComPtr<IHVCheckButton> check;
    ASSERT_TRUE(Util::HV::FindElementByName(w.Get(), u"AutoLogin", &check));
    EXPECT_EQ(check->SetCheck(TRUE), S_OK);
    // The state is read from the toolkit element and not through the interface, so it shows that
    // SetCheck reached the real control.
    EXPECT_TRUE(Util::HV::FindUIElement<ui::CheckButton>(w.Get(), u"AutoLogin")->checked());
    w->CloseWindow();
}

TEST_F(BindUtilHVTest, FindElementByNameReportsNullArguments) {
    zr::ComPtr<IHVPopupWin> w = Create(u"platformlyml:Camvale.xml|LoginWnd");
    zr::ComPtr<IHVFrame> f;
    // The cast gives the null a type for overload and template deduction. The last of the three
    // calls names IHVFrame for the same reason, since a bare nullptr says nothing about the
    // interface.
    EXPECT_FALSE(Util::HV::FindElementByName(static_cast<IHVElement*>(nullptr), u"Login", &f));
    EXPECT_FALSE(Util::HV::FindElementByName(w.Get(), nullptr, &f));
    EXPECT_FALSE(Util::HV::FindElementByName<IHVFrame>(w.Get(), u"Login", nullptr));
    EXPECT_EQ(AssertsWith("FALSE (UtilHV:347)"), 3u);
    w->CloseWindow();
}

TEST_F(BindUtilHVTest, TypedCreationFailsForMissingEntriesAndMissingInterfaces) {
    zr::ComPtr<IHVPopupWin> w;
    // Three ways to fail share one result: an entry missing from an existing file, a missing file,
    // and an entry that exists but lacks the requested interface. In each case w has to stay
    // empty.
    EXPECT_EQ(Util::HV::CreateHVElementByLymlForCore(u"platformlyml:Camvale.xml|NoSuchWnd", &w, nullptr), E_FAIL);
    EXPECT_FALSE(w);
    EXPECT_EQ(Util::HV::CreateHVElementByLymlForCore(u"platformlyml:Nothing.xml|MainWnd", &w, nullptr), E_FAIL);
    // A frame entry is no popup window.
    EXPECT_EQ(Util::HV::CreateHVElementByLymlForCore(u"platformlyml:Camvale.xml|ContactNodeCtrlFrame", &w, nullptr),
              E_FAIL);
    EXPECT_FALSE(w);
    zr::ComPtr<IHVFrame> frame;
    // The same entry that failed as a popup window succeeds here, because the type of the out
    // pointer decides which interface is asked for.
    ASSERT_EQ(Util::HV::CreateTypedHVElementByLyml(u"platformlyml:Camvale.xml|ContactNodeCtrlFrame", &frame, nullptr,
                                                  u""),
              S_OK);
    EXPECT_EQ(frame->GetUIElement()->RefCount(), 1);  // only ours: the creation's reference is gone
}

TEST_F(BindUtilHVTest, WindowWithOwnerAndChildWithParent) {
    zr::ComPtr<IHVPopupWin> owner = Create(u"platformlyml:Camvale.xml|MainWnd");
    zr::ComPtr<IHVPopupWin> tip;
    ASSERT_EQ(Util::HV::CreateHVElementByLymlForCore(u"platformlyml:Camvale.xml|RunningTipWnd", &tip, owner.Get()),
              S_OK);
    // The owner passed at creation must become the toolkit window's owner. The contact node below
    // gets its list as parent instead.
    EXPECT_EQ(static_cast<ui::Window*>(tip->GetUIElement())->owner(), owner->GetUIElement());
    zr::ComPtr<IHVElement> node;
    zr::ComPtr<IHVElement> list;
    ASSERT_TRUE(Util::HV::FindElementByName(owner.Get(), u"ContactList", &list));
    ASSERT_EQ(Util::HV::CreateHVElementByLymlEx(u"platformlyml:Camvale.xml|ContactNodeCtrlFrame", &node, list.Get(),
                                                nullptr, 0),
              S_OK);
    EXPECT_EQ(node->GetUIElement()->parent(), list->GetUIElement());
    // The owned window is closed before its owner.
    tip->CloseWindow();
    owner->CloseWindow();
}

TEST_F(BindUtilHVTest, LayoutReferencesUseThePlatformCoreNameWhenNoneIsGiven) {
    // The seed text shows whether the call writes at all: here it is replaced by "platform", and
    // after the core has ended the second seed stays "keep".
    CZRStringW name(u"keep");
    Util::Core::GetPlatformCoreName(name);
    EXPECT_EQ(name, u"platform");
    // A reference is the core name, "lyml:", the file, a bar and the entry. A missing and an empty
    // core name both fall back to the platform's; "other" is used as given.
    EXPECT_EQ(Util::HV::MakeLayoutRef(u"Camvale.xml", u"MainWnd"), u"platformlyml:Camvale.xml|MainWnd");
    EXPECT_EQ(Util::HV::MakeLayoutRef(u"Camvale.xml", u"MainWnd", u""), u"platformlyml:Camvale.xml|MainWnd");
    EXPECT_EQ(Util::HV::MakeLayoutRef(u"ReconnectTip.xml", u"ReconnectTip", u"other"),
              u"otherlyml:ReconnectTip.xml|ReconnectTip");
    // TearDown calls this again, so ending the core twice has to be harmless.
    Util::Misc::OnExitCoreCenter();
    CZRStringW untouched(u"keep");
    Util::Core::GetPlatformCoreName(untouched);
    EXPECT_EQ(untouched, u"keep");
}

TEST_F(BindUtilHVTest, InitExistingElementInsideARecordScope) {
    // The element is made without a window or a parent, so the layout must be able to fill an
    // element that stands alone.
    ui::Ref<ui::Element> e = ui::MakeRef<ui::Element>("frame");
    zr::ComPtr<IHVElement> f = Util::HV::FaceOf(e.get());
    ASSERT_EQ(Util::HV::InitHVElementByLymlEx(u"platformlyml:Camvale.xml|ContactNodeCtrlFrame", f.Get(), nullptr,
                                              nullptr, 0),
              S_OK);
    // The width and the name were not set by the test; they come from the layout entry and prove
    // that it was applied to the existing element.
    EXPECT_EQ(e->width(), 222);
    EXPECT_EQ(e->name(), "ContactNodeCtrlFrame");
    // The records are copied before the failing call below, so the count of two covers the
    // successful run only.
    auto recs = Perf();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "*.InitHVElementByLymlEx<platformlyml:Camvale.xml|ContactNodeCtrlFrame>.Begin");
    EXPECT_EQ(recs[1].name, "*.InitHVElementByLymlEx<platformlyml:Camvale.xml|ContactNodeCtrlFrame>.End");
    EXPECT_EQ(Util::HV::InitHVElementByLymlEx(u"platformlyml:Camvale.xml|Missing", f.Get(), nullptr, nullptr, 0),
              E_FAIL);
}

struct PageOwner {
    std::vector<std::string> pages;
    HRESULT CreatePage(IHVElement* tab, ui::Data* data, IHVElement* page) {
        CZRStringW n;
        if (tab) tab->GetName(&n);
        // The plus sign means that both the data and the page were passed; a minus means at least
        // one was null. A null tab gives an empty name.
        pages.push_back(n.ToUtf8() + (data && page ? "+" : "-"));
        return S_OK;
    }
};

TEST_F(BindUtilHVTest, TabPagesComeFromTheFactorySinkOnce) {
    zr::ComPtr<IHVPopupWin> w = Create(u"platformlyml:Camvale.xml|MainWnd");
    zr::ComPtr<IHVTabCtrl> tab;
    zr::ComPtr<IHVElement> container;
    ASSERT_TRUE(Util::HV::FindElementByName(w.Get(), u"TabCtrl", &tab));
    ASSERT_TRUE(Util::HV::FindElementByName(w.Get(), u"TabPageContainer", &container));
    PageOwner po;
    {
        CComSinkPtr<CHVTabPageFactory<PageOwner>> factory(&po);
        factory->m_pfnCreatePage = &PageOwner::CreatePage;
        // The container and the factory are both set before the first tab is selected, since
        // selecting is what asks for a page.
        ASSERT_EQ(tab->SetPageContainer(container.Get()), S_OK);
        ASSERT_EQ(tab->SetPageFactory(factory.Get()), S_OK);
        EXPECT_EQ(tab->SelectTab(u"TB_History", FALSE), S_OK);
        EXPECT_EQ(tab->SelectTab(u"TB_Contact", FALSE), S_OK);
        // Going back to TB_History must reuse its page, so three selections lead to only two
        // CreatePage calls. The current tab is read next to show that this selection still took
        // effect.
        EXPECT_EQ(tab->SelectTab(u"TB_History", FALSE), S_OK);
        zr::ComPtr<IHVElement> cur;
        ASSERT_EQ(tab->GetCurrentTab(&cur), S_OK);
        CZRStringW n;
        cur->GetName(&n);
        EXPECT_EQ(n, u"TB_History");
        // The factory is taken off the tab before its holder leaves the scope, so the tab is not
        // left with a sink that has no owner.
        EXPECT_EQ(tab->SetPageFactory(nullptr), S_OK);
    }
    EXPECT_EQ(po.pages, (std::vector<std::string>{"TB_History+", "TB_Contact+"}));
    w->CloseWindow();
}

struct RowOwner {
    std::vector<std::pair<int, int>> calls;  // kind, row
    HRESULT OnRow(int32_t kind, int32_t row, int32_t, IHVElement* frame) {
        // Calls with a null frame are not recorded, so the expected list below also proves that
        // each of its four calls carried a frame.
        if (frame) calls.emplace_back(kind, row);
        return 0;
    }
};

TEST_F(BindUtilHVTest, ListViewRowsGoThroughTheSink) {
    ui::Ref<ui::Window> win(new ui::Window());
    win->SetSize(200, 200);
    ui::Element* list = win->CreateChild("listview", "List");
    // The face is a temporary that lives until the end of this statement, and the query yields
    // lv's own reference before it goes.
    zr::ComPtr<IHVListView> lv = Util::HV::Query<IHVListView>(Util::HV::FaceOf(list).Get());
    ASSERT_TRUE(lv);
    RowOwner ro;
    {
        CComSinkPtr<CHVListViewEvent<RowOwner>> sink(&ro);
        sink->m_pfnUserDataEvent = &RowOwner::OnRow;
        ASSERT_EQ(lv->SetListViewEvent(sink.Get()), S_OK);
        ASSERT_EQ(lv->SetRowHeight(40), S_OK);
        ASSERT_EQ(lv->SetItemCount(2), S_OK);
        // Rows are asked for while painting. Two rows of 40 take 80 of the window's 200, so both
        // are visible and both are requested.
        win->PaintNow();
        // Each pair is kind and row: kind 16 comes before kind 8 within a row, and row 0 is
        // finished before row 1 starts.
        EXPECT_EQ(ro.calls, (std::vector<std::pair<int, int>>{{16, 0}, {8, 0}, {16, 1}, {8, 1}}));
        int32_t n = 0;
        EXPECT_EQ(lv->GetItemCount(&n), S_OK);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(lv->SetListViewEvent(nullptr), S_OK);
    }
    // This window does not belong to the fixture, so the test destroys it itself.
    win->Destroy();
}

TEST_F(BindUtilHVTest, MetadataReadsByKind) {
    ui::Data* d = nullptr;
    ASSERT_EQ(Util::Data::CreateZRData(&d), S_OK);
    // The product is 12000000000, more than 32 bits can hold, so a read that cut the value down
    // would fail. The ull suffix makes the multiplication itself 64 bits wide.
    d->SetU64("YloNum", 4000000000ull * 3);
    d->SetU32("dwSubEventId", 7);
    d->SetText("strText", u"héllo");
    d->SetBool("bChecked", true);
    // This number is stored as text on purpose: reading it as an int32_t has to convert "-12" to
    // -12.
    d->SetText("nFromText", std::string("-12"));
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    BOOL b = FALSE;
    char16_t* text = nullptr;
    // Success is any result of zero or more and failure is a negative one, so the checks compare
    // with 0 by sign and not by equality.
    EXPECT_GE(Util::Metadata::Get(d, "YloNum", &u64), 0);
    EXPECT_EQ(u64, 12000000000ull);
    EXPECT_GE(Util::Metadata::Get(d, "dwSubEventId", &u32), 0);
    EXPECT_EQ(u32, 7u);
    EXPECT_GE(Util::Metadata::Get(d, "nFromText", &i32), 0);
    EXPECT_EQ(i32, -12);
    EXPECT_GE(Util::Metadata::GetBOOL(d, "bChecked", &b), 0);
    EXPECT_EQ(b, TRUE);
    // The text comes back in a buffer that the caller has to return through FreeData, so it is
    // compared before that call.
    ASSERT_GE(Util::Metadata::Get(d, "strText", &text), 0);
    EXPECT_EQ(std::u16string(text), u"héllo");
    Util::Metadata::FreeData(text);
    EXPECT_LT(Util::Metadata::Get(d, "missing", &u32), 0);
    EXPECT_LT(Util::Metadata::Get(nullptr, "YloNum", &u64), 0);
    // CreateZRData handed out a plain pointer with one reference, which is released by hand.
    d->Release();
}

TEST_F(BindUtilHVTest, CreateInstanceReportsANullOutPointer) {
    struct Plain {
        int x = 3;
    };
    // The type has to be named because nullptr gives nothing to deduce it from; the call with &p
    // below deduces it.
    EXPECT_FALSE(Util::CreateInstance<Plain>(nullptr));
    EXPECT_EQ(AssertsWith("FALSE (Util:144)"), 1u);
    Plain* p = nullptr;
    ASSERT_TRUE(Util::CreateInstance(&p));
    // The 3 comes from the member's initializer, so the object was really constructed and not just
    // allocated. The caller owns it and deletes it.
    EXPECT_EQ(p->x, 3);
    delete p;
}

}  // namespace
