// The call-history list as a person uses it: rows hovered, selected with the
// mouse and called with Enter, entries removed under a selection, and list
// events that name no row; on the screen (Xvfb or SDL's offscreen driver).
#include "shell/services/ContactList.h"

#include <gtest/gtest.h>

#include "platform/baselib/stringbundle.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"
#include "shell/bindings/HVCustom.h"
#include "shell/bindings/Util.h"
#include "shell/services/IContactNodeCtrl.h"
#include "tests/shell/services/shot_testing.h"
#include "tests/shell/services/svc_testing.h"

namespace {

// A plain row control: the name and the call status as text.
class TestRow : public CHVCustomControl<TestRow, IZRContactNodeCtrl> {
public:
    // The getters store through the out pointer and return S_OK in one comma expression, so a
    // caller must pass a real pointer.
    HRESULT GetUin(uint64_t* out) override { return *out = uin, S_OK; }
    HRESULT SetUin(uint64_t u) override { return uin = u, S_OK; }
    // Returns 1, which is a success code but not S_OK, and leaves the string untouched: this row
    // has no image to give.
    HRESULT GetLineImage(CZRStringW*) override { return 1; }
    HRESULT SetLineImage(const char16_t*) override { return S_OK; }
    HRESULT SetNickNameText(const char16_t* t) override { return SetNickName(t); }
    // A null name becomes an empty one, since assigning a null pointer to the string would be
    // undefined. SetNickNameText ends up here too.
    HRESULT SetNickName(const char16_t* t) override {
        name = t ? t : u"";
        return Show();
    }
    HRESULT GetHeadImage(CZRStringW*) override { return 1; }
    HRESULT SetHeadImage(const char16_t*) override { return S_OK; }
    HRESULT GetCallStatus(int32_t* out) override { return *out = status, S_OK; }
    HRESULT SetCallStatus(int32_t s) override {
        status = s;
        return Show();
    }
    HRESULT Show() {
        // The status is added to '0', so only 0 to 9 show as a digit: Bob with status 2 reads "Bob
        // (2)". Without an element the fields still keep their values.
        if (ui::Element* e = GetUIElement()) e->SetText(name + u"  (" + std::u16string(1, char16_t(u'0' + status)) + u")");
        return S_OK;
    }
    HRESULT GetCallTime(uint64_t* out) override { return *out = time, S_OK; }
    HRESULT SetCallTime(uint64_t t) override { return time = t, S_OK; }
    HRESULT GetGray(BOOL* out) override { return *out = gray, S_OK; }
    HRESULT SetGray(BOOL g) override { return gray = g, S_OK; }
    uint64_t uin = 0, time = 0;
    int32_t status = 0;
    std::u16string name;
    BOOL gray = 0;
};

// Each test gets its own window, page and list, and the handler set in SetUp collects the row
// events it can check afterwards.
class ShellSvcHistory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shottest::InitScreen());
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings");
        ui::CreateFromLayout("platformlyml:Camvale.xml|ContactNodeCtrlFrame");  // the skin's styles
        Util::HV::RegisterCustomClass(kContactNodeClass, CLSID_ZRContactNodeCtrl);
        // Answers only for the contact row's class id and returns false for any other. It has to
        // be in place before the list makes its first row.
        Util::HV::SetCustomObjectFactory([](const zr::CLSID& clsid, const zr::IID& iid, void** out) {
            if (clsid != CLSID_ZRContactNodeCtrl) return false;
            TestRow* row = nullptr;
            if (!Util::CreateInstance(&row)) return false;
            zr::ComPtr<IZRContactNodeCtrl> keep;
            // Attach takes over the reference that came with the new row instead of adding one.
            // QueryInterface then gives the caller its own, and keep drops the first on return, so
            // a failed query leaves no row behind.
            keep.Attach(row);
            if (ui::Element* e = row->GetUIElement()) {
                // The row control fills whatever frame it is put in, so the row's size is decided
                // by the list.
                e->SetSize(ui::kFill, ui::kFill);
                e->SetTextColor(0xFF1F2329);
            }
            return SUCCEEDED(keep->QueryInterface(iid, out));
        });
        wnd = ui::MakeRef<ui::Window>();
        wnd->SetSize(240, 260);
        wnd->SetBackground(0xFFFFFFFF);
        page = wnd->CreateChild("frame", "HistoryPage");
        // An event is recorded only if it carries both the number and the sub-event id, so an
        // empty events vector can also mean incomplete data.
        list.SetRowEventHandler([this](ui::Data* d) {
            uint64_t uin = 0;
            uint32_t sub = 0;
            if (d && d->GetU64("YloNum", uin) && d->GetU32("dwSubEventId", sub)) events.push_back({uin, sub});
        });
    }
    void TearDown() override {
        // The list lets go of the page while the window still exists. The factory is cleared
        // before the toolkit shuts down, so the next test starts without it.
        list.Detach();
        if (wnd) wnd->Close();
        wnd = nullptr;
        Util::HV::SetCustomObjectFactory(nullptr);
        ui::Shutdown();
    }
    void AddCalls() {
        const struct {
            uint64_t uin;
            const char16_t* name;
            int32_t status;
            uint64_t time;
        } calls[] = {{10001, u"Alice", 4, 300}, {10002, u"Bob", 2, 200}, {10003, u"Carol", 3, 100}};
        // The times fall from 300 to 100, so with the newest call first Alice is row 0, Bob row 1
        // and Carol row 2. The tests rely on these indices.
        for (auto& c : calls) {
            CallHistoryItem it;
            it.uin = c.uin;
            it.nickName = c.name;
            it.callStatus = c.status;
            it.callTime = c.time;
            it.presence = 10;
            list.AddItem(it);
        }
        list.Sort();
    }
    // Paints and then pumps pending events, so that rows exist and have their places before MoveTo
    // and ClickRow read their rectangles.
    void Show() {
        wnd->ShowWindow(true);
        wnd->PaintNow();
        ui::Pump();
    }
    ui::Element* Row(int i) { return list.view() ? list.view()->RowFrame(i) : nullptr; }
    void MoveTo(int row) {
        ui::Element* r = Row(row);
        // A failed ASSERT in a helper leaves only the helper. The test itself goes on, and its
        // next check shows that the mouse never moved.
        ASSERT_NE(r, nullptr);
        const gfx::Point p = shottest::Centre(r->rect());
        shottest::PushMove(wnd.get(), p.x, p.y);
    }
    void ClickRow(int row) {
        ui::Element* r = Row(row);
        ASSERT_NE(r, nullptr);
        const gfx::Point p = shottest::Centre(r->rect());
        shottest::PushClick(wnd.get(), p.x, p.y);
    }
    // A null row leaves "nItem" out of the data altogether, which is a different case from sending
    // -1. The view is used unchecked, so the list must be attached.
    void FireListEvent(uint32_t id, const int32_t* row) {
        ui::Ref<ui::Data> d = ui::Data::Create();
        if (row) d->SetI32("nItem", *row);
        list.view()->FireEvent(id, d.get());
    }
    // Adds up both flags over all entries, so an entry that is hovered and selected counts twice.
    // Zero means that no entry holds either flag.
    int Flagged() {
        int n = 0;
        for (size_t i = 0; i < list.GetCount(); ++i) n += list.GetItem(i)->hover + list.GetItem(i)->selected;
        return n;
    }

    ui::Ref<ui::Window> wnd;
    ui::Element* page = nullptr;
    CZRListView list;
    std::vector<std::pair<uint64_t, uint32_t>> events;
};

TEST_F(ShellSvcHistory, APersonHoversSelectsAndCallsARow) {
    ASSERT_TRUE(list.Attach(page, CZRListView::kHistoryListType));
    Show();
    EXPECT_TRUE(shottest::MatchesReference(wnd->canvas().bitmap(), "history_empty"));
    AddCalls();
    Show();
    ASSERT_EQ(list.GetItem(0)->uin, 10001u);  // the newest call first
    MoveTo(1);
    EXPECT_EQ(list.GetHoverIndex(), 1);
    ClickRow(2);
    EXPECT_EQ(list.GetSelectedIndex(), 2);
    EXPECT_TRUE(list.GetItem(2)->selected);
    // Puts the hover on row 0 while row 2 stays selected, so the picture shows both states on
    // different rows.
    MoveTo(0);
    wnd->PaintNow();
    EXPECT_TRUE(shottest::MatchesReference(wnd->canvas().bitmap(), "history_selected"));
    // Keys go to the focused element, so the list view needs the focus before Enter is pushed.
    wnd->SetFocusElement(list.view());
    shottest::PushKey(wnd.get(), SDLK_RETURN);
    ASSERT_EQ(events.size(), 1u);
    // 10003 is Carol in row 2. The second 2 is the sub-event id and not the row index.
    EXPECT_EQ(events[0], (std::pair<uint64_t, uint32_t>{10003, 2}));
}

TEST_F(ShellSvcHistory, RemovingEntriesLeavesNoStaleSelectionOrHover) {
    ASSERT_TRUE(list.Attach(page, CZRListView::kHistoryListType));
    AddCalls();
    Show();
    ClickRow(2);
    // The move follows the click, so the hover ends on row 1 while the selection stays on row 2.
    MoveTo(1);
    ASSERT_EQ(list.GetSelectedIndex(), 2);
    ASSERT_EQ(list.GetHoverIndex(), 1);
    // The first row goes: the others move up, the old indices would name others.
    ASSERT_TRUE(list.RemoveItem(10001));
    // With Alice gone, Bob is row 0 and Carol row 1. The old selection 2 would lie past the end
    // and the old hover 1 would name Carol instead of Bob.
    EXPECT_EQ(list.GetSelectedIndex(), -1);
    EXPECT_EQ(list.GetHoverIndex(), -1);
    // The flags kept in the entries must go as well as the two indices, or a row could still be
    // drawn as selected.
    EXPECT_EQ(Flagged(), 0);
    wnd->SetFocusElement(list.view());
    shottest::PushKey(wnd.get(), SDLK_RETURN);
    EXPECT_TRUE(events.empty());  // nothing selected, nothing called
    // Select the last row, then remove it: no index points past the end.
    ClickRow(1);
    // Two entries are left, so index 1 is Carol, the last one.
    ASSERT_EQ(list.GetSelectedIndex(), 1);
    ASSERT_TRUE(list.RemoveItem(10003));
    EXPECT_EQ(list.GetSelectedIndex(), -1);
    shottest::PushKey(wnd.get(), SDLK_RETURN);
    EXPECT_TRUE(events.empty());
    wnd->PaintNow();
    EXPECT_TRUE(shottest::MatchesReference(wnd->canvas().bitmap(), "history_removed"));
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST_F(ShellSvcHistory, EventsThatNameNoRowAreIgnored) {
    ASSERT_TRUE(list.Attach(page, CZRListView::kHistoryListType));
    AddCalls();
    Show();
    ClickRow(1);
    ASSERT_EQ(list.GetSelectedIndex(), 1);
    // Three entries have indices 0 to 2, so 3 is the first one past the end.
    const int32_t none = -1, past = 3, big = 1000;
    struct Case {
        uint32_t id;
        const int32_t* row;
    } cases[] = {{ui::EVT_LIST_SELECT, &none},     {ui::EVT_LIST_SELECT, nullptr},   {ui::EVT_LIST_SELECT, &past},
                 {ui::EVT_LIST_ITEMDOWN, &none},   {ui::EVT_LIST_ITEMRDOWN, &none},  {ui::EVT_LIST_ITEMDOWN, &big}};
    // Row 1 stays selected throughout, so every case starts from the same state and a wrongly
    // cleared selection shows at once.
    for (const Case& c : cases) {
        FireListEvent(c.id, c.row);
        EXPECT_EQ(list.GetSelectedIndex(), 1) << c.id;
        EXPECT_TRUE(list.GetItem(1)->selected) << c.id;
    }
    // A hover that names no row takes the old hover away.
    const int32_t zero = 0;
    FireListEvent(ui::EVT_LIST_HOVER, &zero);
    EXPECT_EQ(list.GetHoverIndex(), 0);
    FireListEvent(ui::EVT_LIST_HOVER, &none);
    EXPECT_EQ(list.GetHoverIndex(), -1);
    EXPECT_FALSE(list.GetItem(0)->hover);
    // Hovers row 0 again, so that the index past the end also has a real hover to take away.
    FireListEvent(ui::EVT_LIST_HOVER, &zero);
    FireListEvent(ui::EVT_LIST_HOVER, &past);
    EXPECT_EQ(list.GetHoverIndex(), -1);
    EXPECT_EQ(list.GetSelectedIndex(), 1);
    // A press on another real row still clears the selection first.
    FireListEvent(ui::EVT_LIST_ITEMDOWN, &zero);
    // The result is -1 and not 0: the press event alone clears Bob's selection without selecting
    // row 0.
    EXPECT_EQ(list.GetSelectedIndex(), -1);
}

TEST_F(ShellSvcHistory, RowRequestsOutsideTheEntriesFail) {
    ASSERT_TRUE(list.Attach(page, CZRListView::kHistoryListType));
    AddCalls();
    // A loose frame outside any window lets the test ask for rows directly, without Show and the
    // view's own requests.
    ui::Ref<ui::Element> frame = ui::MakeRef<ui::Element>();
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kCreateRow, -1, 0, frame.get()), E_FAIL);
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kCreateRow, 3, 0, frame.get()), E_FAIL);
    // Row 0 exists, but a negative value in the next argument is refused as well.
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kCreateRow, 0, -1, frame.get()), E_FAIL);
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kFillRow, 0, 0, frame.get()), E_FAIL);  // no row control yet
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kCreateRow, 0, 0, frame.get()), 0);
    // The same fill request failed two steps earlier. It works now because the create call has put
    // a row control into this frame.
    EXPECT_EQ(list.UserDataEvent(ui::ListView::kFillRow, 0, 0, frame.get()), 0);
    // The frame has no parent to take it down, so the test destroys it itself.
    frame->Destroy();
}

}  // namespace
