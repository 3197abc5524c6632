// The head elements, the row control and the list of the contact panel: a
// broken picture shows the default head, the gray look, the call status and
// time of a row, the row's events, the order of the list and its limit, and
// that every skin path these elements name resolves.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>

#include "app_testing.h"
#include "shell/app/ContactList.h"
#include "shell/app/ContactNodeCtrl.h"
#include "shell/app/StringBundles.h"
#include "shell/services/PinyinInitialTable.h"

namespace {

using apptest::MainWndTest;
using apptest::ShellTest;

// Windows made by a test, closed at its end (a closed tree lets its controls go).
template <class Base>
class WithHosts : public Base {
protected:
    void TearDown() override {
        for (auto& w : windows_) w->Close();
        windows_.clear();
        Base::TearDown();
    }
    ui::Ref<ui::Window> Host(int w, int h) {
        ui::Ref<ui::Window> win(new ui::Window());
        win->SetSize(w, h);
        windows_.push_back(win);
        return win;
    }
    std::vector<ui::Ref<ui::Window>> windows_;
};

class HeadTest : public WithHosts<ShellTest> {
protected:
    static uint32_t Pixel(ui::Window* w, int x, int y) {
        w->PaintNow();
        return gfx::BlendPixel(0xFFFFFFFF, w->canvas().bitmap().At(x, y));
    }
    static bool IsGray(uint32_t p) {
        int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        return std::abs(r - g) < 6 && std::abs(g - b) < 6;
    }
};

TEST_F(HeadTest, ABrokenPictureShowsTheDefaultHead) {
    const std::string broken = dir.File("broken.png");
    dir.Write("broken.png", "not a picture");
    struct Case {
        const char* name;
        std::string file;
        bool isDefault;
    } const cases[] = {
        {"missing file", dir.File("none.png"), true},
        {"broken file", broken, true},
        {"empty path", "", true},
        {"skin picture", "theme:Head\\2_100.png", false},
        {"other case, other extension", "theme:head\\3_100.GIF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Ref<ui::Window> w = Host(60, 60);
        zr::ComPtr<IZRRoundHead> head = Shell::CreateControl<IZRRoundHead>(w.get(), CZRRoundHead::kClassName, "Head");
        ASSERT_TRUE(head);
        head->SetSize(40, 40);
        head->SetPictureFile(ZRUtf8ToUtf16(c.file).c_str());
        BOOL def = FALSE;
        head->IsDefaultPicture(&def);
        EXPECT_EQ(def != FALSE, c.isDefault);
        // A picture is painted either way (the heads' blue or purple edge).
        EXPECT_NE(Pixel(w.get(), 6, 20), 0xFFFFFFFFu);
    }
}

TEST_F(HeadTest, GrayLookAndMaskCutTheCorners) {
    ui::Ref<ui::Window> w = Host(60, 60);
    zr::ComPtr<IZRRoundHead> head = Shell::CreateControl<IZRRoundHead>(w.get(), CZRRoundHead::kClassName, "Head");
    head->SetSize(40, 40);
    head->SetPictureFile(u"theme:Head\\1_100.png");
    EXPECT_FALSE(IsGray(Pixel(w.get(), 6, 20)));  // the blue of the picture
    head->SetMaskFile(u"theme:MainPanel\\round_corner_mask.hvt");
    EXPECT_EQ(Pixel(w.get(), 1, 1), 0xFFFFFFFFu);  // outside the circle
    head->SetGray(TRUE);
    EXPECT_TRUE(IsGray(Pixel(w.get(), 6, 20)));
    BOOL g = FALSE;
    head->GetGray(&g);
    EXPECT_TRUE(g);
}

// A head keeps the picture it composed: painted again unchanged (the preview
// repaints the contact panel with every frame) it draws the same one, and
// composes it anew only when its look, layers or size change.
TEST_F(HeadTest, ARepaintDrawsTheComposedPictureAgainUntilTheHeadChanges) {
    ui::Ref<ui::Window> w = Host(60, 60);
    zr::ComPtr<IZRRoundHead> head = Shell::CreateControl<IZRRoundHead>(w.get(), CZRRoundHead::kClassName, "Head");
    auto* round = static_cast<CZRRoundHead*>(head.Get());
    head->SetSize(40, 40);
    head->SetPictureFile(u"theme:Head\\1_100.png");
    head->SetMaskFile(u"theme:MainPanel\\round_corner_mask.hvt");
    const uint32_t first = Pixel(w.get(), 6, 20);
    const gfx::TextureHandle composed = round->ComposedTexture();
    ASSERT_NE(composed, 0u);
    const size_t textures = gfx::LiveTextureCount();
    EXPECT_EQ(Pixel(w.get(), 6, 20), first);
    EXPECT_EQ(round->ComposedTexture(), composed) << "nothing changed: nothing composed";
    EXPECT_EQ(gfx::LiveTextureCount(), textures);
    struct Change {
        const char* name;
        std::function<void()> make;
    } const changes[] = {
        {"gray", [&] { head->SetGray(TRUE); }},
        {"picture", [&] { head->SetPictureFile(u"theme:Head\\2_100.png"); }},
        {"mask", [&] { head->SetMaskFile(u""); }},
        {"size", [&] { head->SetSize(30, 30); }},
    };
    gfx::TextureHandle last = composed;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        Pixel(w.get(), 6, 20);
        EXPECT_NE(round->ComposedTexture(), last);
        EXPECT_EQ(gfx::LiveTextureCount(), textures) << "the old picture is let go";
        last = round->ComposedTexture();
    }
    EXPECT_TRUE(IsGray(Pixel(w.get(), 6, 20)));
}

// A head painted alone into a transparent canvas, as the framework's paint
// message asks it to, at the window scale given.
template <class Ctrl>
gfx::Bitmap PaintAlone(Ctrl* head, int w, int h, float scale) {
    gfx::Canvas canvas(static_cast<int>(w * scale + 0.5f), static_cast<int>(h * scale + 0.5f), scale);
    const gfx::CanvasHandle handle = gfx::RegisterCanvas(&canvas);
    ui::Message m;
    m.id = ui::MSG_PAINT;
    m.canvas = handle;
    m.right = w;
    m.bottom = h;
    intptr_t handled = 0;
    head->HandleMessage(&m, &handled);
    gfx::UnregisterCanvas(handle);
    return canvas.bitmap();
}

// The share of pixel (x, y) that the circle inscribed in a w x h picture
// covers, counted on a 16 x 16 grid of points inside the pixel.
double CircleShare(int x, int y, int w, int h) {
    const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) / 2.0;
    int in = 0;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) in += std::hypot(x + (i + 0.5) / 16 - cx, y + (j + 0.5) / 16 - cy) <= r;
    return in / 256.0;
}

// Every round head is the circle of its rectangle with a soft edge: nothing
// outside it, opaque well inside, in between at the edge, touching all four
// sides (its last row and column too), and the same mirrored left to right
// and top to bottom, whatever the size of its picture and mask.
TEST_F(HeadTest, RoundHeadsAreWholeSmoothCircles) {
    struct Case {
        const char* name;
        bool framed;  // CZRDFSHeadCtrl, else CZRRoundHead
        int size;
        const char16_t* mask;
        float scale;
    } const cases[] = {
        {"contact row", false, 40, u"theme:MainPanel\\round_corner_mask.hvt", 1.0f},
        {"remark window", false, 56, u"theme:MainPanel\\round_corner_mask.hvt", 1.0f},
        {"login window", false, 82, u"theme:LoginPanel\\video_round_corner_mask.hvt", 1.0f},
        {"login window at 125 %", false, 82, u"theme:LoginPanel\\video_round_corner_mask.hvt", 1.25f},
        {"own head", false, 100, u"theme:MainPanel\\video_round_corner_mask.hvt", 1.0f},
        {"contact head, no mask, odd size", false, 41, nullptr, 1.0f},
        {"call panel", true, 100, nullptr, 1.0f},
        {"call panel, small", true, 64, nullptr, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Ref<ui::Window> w = Host(c.size + 20, c.size + 20);
        gfx::Bitmap b;
        if (c.framed) {
            auto head = Shell::CreateControl<IZRDFSHeadCtrl>(w.get(), CZRDFSHeadCtrl::kClassName, "Head");
            ASSERT_TRUE(head);
            head->SetSize(c.size, c.size);
            head->SetPictureFile(u"");
            b = PaintAlone(static_cast<CZRDFSHeadCtrl*>(head.Get()), c.size, c.size, c.scale);
        } else {
            auto head = Shell::CreateControl<IZRRoundHead>(w.get(), CZRRoundHead::kClassName, "Head");
            ASSERT_TRUE(head);
            head->SetSize(c.size, c.size);
            head->SetPictureFile(u"");
            if (c.mask) head->SetMaskFile(c.mask);
            b = PaintAlone(static_cast<CZRRoundHead*>(head.Get()), c.size, c.size, c.scale);
        }
        const int n = b.width();
        ASSERT_EQ(b.height(), n);
        auto alpha = [&](int x, int y) { return int(b.At(x, y) >> 24); };
        int outside = 0, hollow = 0, hard = 0, unequal = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double share = CircleShare(x, y, n, n);
                const double inset = n / 2.0 - std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
                const int a = alpha(x, y);
                outside += share == 0 && a != 0;
                hollow += inset >= 1.5 && a < 250;
                hard += share > 0.25 && share < 0.9 && (a == 0 || a == 255);
                unequal += std::abs(a - alpha(n - 1 - x, y)) > 6 || std::abs(a - alpha(x, n - 1 - y)) > 6;
            }
        EXPECT_EQ(outside, 0) << "pixels outside the circle";
        EXPECT_EQ(hollow, 0) << "pixels inside the circle not opaque";
        EXPECT_EQ(hard, 0) << "edge pixels without a partial alpha";
        EXPECT_EQ(unequal, 0) << "pixels unlike their mirror images";
        // The middle of each side: top row, bottom row, left and right column.
        const int mid = n / 2;
        for (auto [x, y] : {std::pair{mid, 0}, std::pair{mid, n - 1}, std::pair{0, mid}, std::pair{n - 1, mid}})
            EXPECT_GE(alpha(x, y), 200) << "side pixel " << x << "," << y;
    }
}

TEST_F(HeadTest, TheFramedHeadsLoadTheirLayersOnce) {
    ui::Ref<ui::Window> w = Host(120, 120);
    zr::ComPtr<IZRDFSHeadCtrl> dfs = Shell::CreateControl<IZRDFSHeadCtrl>(w.get(), CZRDFSHeadCtrl::kClassName, "Dfs");
    ASSERT_TRUE(dfs);
    EXPECT_TRUE(static_cast<CZRDFSHeadCtrl*>(dfs.Get())->FramesLoaded());
    dfs->SetSize(100, 100);
    // Without a picture: the white frame alone, on a dark window.
    w->SetBackground(0xFF000000);
    EXPECT_EQ(Pixel(w.get(), 50, 50), 0xFF000000u);
    EXPECT_GT(Pixel(w.get(), 50, 2) & 0xFF, 0x60u);
    dfs->SetPictureFile(u"theme:Head\2_100.png");
    EXPECT_NE(Pixel(w.get(), 50, 50), 0xFF000000u);
    zr::ComPtr<IZRContactHead> ch = Shell::CreateControl<IZRContactHead>(w.get(), CZRContactHead::kClassName, "Ch");
    ASSERT_TRUE(ch);
    ASSERT_NE(ch->GetUIElement()->FindChild("HeadImage"), nullptr);
    EXPECT_EQ(ch->SetHeadImageFile(u"theme:Head\\4_100.png"), S_OK);
    EXPECT_EQ(ch->SetSelected(TRUE), S_OK);
}

TEST_F(HeadTest, EverySkinPathOfTheseWindowsResolves) {
    const char* const paths[] = {
        "theme:Mainpanel\\call_status_normal.png", "theme:Mainpanel\\call_status_missed.png",
        "theme:Mainpanel\\call_status_in.png",     "theme:MainPanel\\round_corner_mask.hvt",
        "theme:MainPanel\\video_round_corner_mask.hvt", "theme:MainPanel\\head_mask.hvt",
        "theme:MainPanel\\head_bkg_normal.hvt",    "theme:MainPanel\\contact_highlight.hvt",
        "theme:MainPanel\\menu_bg.hvt",            "theme:MainPanel\\menu_item_video_icon.png",
        "theme:MainPanel\\menu_item_edit_icon.png", "theme:MainPanel\\tab_dot.png",
        "theme:LoginPanel\\video_round_corner_mask.hvt", "theme:fsv_head_round.png", "theme:fsv_head_white.hvt",
        "theme:Head\\1.png",                       "theme:Head\\1_100.png", "theme:Head\\1_100.gif",
        "theme:Ico\\16\\ylocam.ico",               "theme:Ico\\16\\ylocam2.ico", "theme:Ico\\16\\ylocam_offline.ico",
        "theme:Ico\\32\\ylocam.ico",               "theme:ylologo.png",
        "platform:Misc\\LoginingPanel\\Logining.gif", "platform:Misc\\LoginingPanel\\logo.png",
        "platform:Misc\\LoginingPanel\\logining_mask.hvt", "platform:Misc\\LoginingPanel\\btn_cancel_down.png",
    };
    for (const char* p : paths) EXPECT_TRUE(shellui::ImageExists(p)) << p;
    // A head kept only as PNG is found under its GIF name, and the other way.
    EXPECT_NE(shellui::ResolveImage("theme:HEAD\\6.gif").find("6.png"), std::string::npos);
    EXPECT_FALSE(shellui::ImageExists("theme:Head\\7.png"));
}

// ---- the row ----

class RowTest : public WithHosts<MainWndTest> {
protected:
    zr::ComPtr<IZRContactNodeCtrl> MakeRow(ui::Window* w) {
        auto row = Shell::CreateControl<IZRContactNodeCtrl>(w, CZRContactNodeCtrl::kClassName, "Row");
        row->SetSize(222, 62);
        row->SetPos(0, 0);
        return row;
    }
};

TEST_F(RowTest, NameStatusAndTime) {
    ui::Ref<ui::Window> w = Host(240, 80);
    auto row = MakeRow(w.get());
    ui::Element* host = row->GetUIElement();
    row->SetUin(12345);
    row->SetNickName(u"");
    EXPECT_EQ(host->FindChild("NickName")->text(), u"12345");
    row->SetNickName(u"Bob");
    EXPECT_EQ(host->FindChild("NickName")->text(), u"Bob");
    row->SetNickNameText(nullptr);  // a null text changes nothing
    EXPECT_EQ(host->FindChild("NickName")->text(), u"Bob");
    EXPECT_EQ(row->SetCallStatus(2), S_OK);
    EXPECT_NE(host->FindChild("CallStatusImage")->imagePath().find("missed"), std::string::npos);
    EXPECT_EQ(host->FindChild("CallTime")->textColor(), 0xFFA01E06u);
    row->SetCallTime(static_cast<uint64_t>(clock.Time() - 60));
    EXPECT_TRUE(host->FindChild("CallTime")->visible());
    w->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(w->canvas().bitmap(), "contact_row"));
    // The time of the row in Chinese ("今天" and the time) once set in a Chinese locale.
    UseLanguage("zh_CN.UTF-8");
    row->SetCallTime(static_cast<uint64_t>(clock.Time() - 60));
    w->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(w->canvas().bitmap(), "contact_row_zh_CN"));
    UseLanguage("C");
    EXPECT_EQ(row->SetCallStatus(5), 1);
    EXPECT_FALSE(host->FindChild("CallStatusImage")->visible());
    EXPECT_FALSE(host->FindChild("CallTime")->visible());
    row->SetCallTime(0);
    EXPECT_FALSE(host->FindChild("CallTime")->visible());
}

TEST(RowTime, TodayYesterdayAndOlderDatesInEachLanguage) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto at = [](int y, int mo, int d, int h, int mi) { return CZRTime(y, mo, d, h, mi, 0).GetTime(); };
    struct Case {
        int64_t time;
        CZRTime now;
        const char16_t* zh;
        const char16_t* en;
    } const cases[] = {
        {at(2024, 5, 20, 9, 5), CZRTime(at(2024, 5, 20, 18, 0)), u"今天09:05", u"Today 09:05"},
        {at(2024, 5, 19, 23, 50), CZRTime(at(2024, 5, 20, 8, 0)), u"昨天23:50", u"Yesterday 23:50"},
        {at(2024, 4, 30, 21, 0), CZRTime(at(2024, 5, 1, 8, 0)), u"昨天21:00", u"Yesterday 21:00"},
        {at(2023, 12, 31, 22, 15), CZRTime(at(2024, 1, 1, 8, 0)), u"昨天22:15", u"Yesterday 22:15"},
        {at(2023, 12, 31, 22, 15), CZRTime(at(2024, 1, 20, 8, 0)), u"2023年12月31日", u"Dec 31, 2023"},
        {at(2024, 3, 2, 10, 0), CZRTime(at(2024, 5, 20, 8, 0)), u"3月2日", u"Mar 2"},
        {at(2024, 5, 18, 10, 0), CZRTime(at(2024, 5, 20, 8, 0)), u"5月18日", u"May 18"},
    };
    for (const char* locale : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
        SCOPED_TRACE(locale);
        Shell::UseStringBundle(Shell::BundleFolder(apptest::kSkin + "/strings", locale));
        const bool zh = locale[0] == 'z';
        for (const Case& c : cases)
            EXPECT_EQ(CZRContactNodeCtrl::FormatCallTime(c.time, c.now), zh ? c.zh : c.en);
    }
}

TEST_F(RowTest, ClicksOnTheRowRaiseItsEvent) {
    ui::Ref<ui::Window> w = Host(240, 140);
    auto row = MakeRow(w.get());
    row->SetUin(10002);
    row->SetNickName(u"Bob");
    std::vector<std::pair<uint64_t, uint32_t>> events;
    row->GetUIElement()->AddEventListener(EVT_ROW, ui::MakeEventListener([&](uint32_t, ui::Element*, ui::Data* d) {
        uint64_t u = 0;
        uint32_t s = 0;
        d->GetU64("YloNum", u);
        d->GetU32("dwSubEventId", s);
        events.push_back({u, s});
    }));
    Click(w.get(), row->GetUIElement()->FindChild("NickName"));
    Click(w.get(), row->GetUIElement()->FindChild("ContactHead"), 3);
    EXPECT_EQ(events, (std::vector<std::pair<uint64_t, uint32_t>>{{10002, 2}, {10002, 1}}));
    EXPECT_EQ(engine.Report(0x09000000), 1u);
    // A click below the row raises nothing and reports nothing.
    {
        std::lock_guard<std::mutex> g(engine.reportLock);
        engine.reports.clear();
    }
    w->InjectMouseButton(1, true, 100, 120);
    w->InjectMouseButton(1, false, 100, 120);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(engine.Report(0x09000000), 0xFFFFFFFFu);
}

// ---- the list ----

CallHistoryItem Item(uint64_t uin, const std::u16string& name, int32_t presence = 20, uint64_t time = 0) {
    CallHistoryItem it;
    it.uin = uin;
    it.nickName = name;
    it.presence = presence;
    it.callTime = time;
    return it;
}

TEST(ContactListOrder, TimePresenceThenName) {
    struct Case {
        const char* name;
        CallHistoryItem a, b;
        bool aFirst;
    } const cases[] = {
        {"later call first", Item(1, u"Zed", 20, 100), Item(2, u"Al", 10, 200), false},
        {"a call before none", Item(1, u"Zed", 20, 100), Item(2, u"Al", 10, 0), true},
        {"present before absent", Item(1, u"Zed", 30), Item(2, u"Al", 20), true},
        {"Latin by letter", Item(1, u"bob", 10), Item(2, u"Carl", 10), true},
        {"same letter: ordinal", Item(1, u"Bob", 10), Item(2, u"bob", 10), true},
        {"Bob before 白 (both B)", Item(1, u"Bob", 10), Item(2, u"白", 10), true},
        {"白 (b) before Carl", Item(1, u"白", 10), Item(2, u"Carl", 10), true},
        {"Zed after 陈 (c)", Item(1, u"Zed", 10), Item(2, u"陈", 10), false},
        {"李 (l) before 王 (w)", Item(1, u"李", 10), Item(2, u"王", 10), true},
        {"长 (z) after 行 (x)", Item(1, u"长", 10), Item(2, u"行", 10), false},
        {"曾 reads z", Item(1, u"曾", 10), Item(2, u"Yan", 10), false},
        {"单 reads s", Item(1, u"单", 10), Item(2, u"Tom", 10), true},
        {"letters before digits", Item(1, u"3a", 10), Item(2, u"Zed", 10), false},
        {"digits before others", Item(1, u"3a", 10), Item(2, u"#x", 10), true},
        {"an empty name is other", Item(1, u"", 10), Item(2, u"9", 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompareHistoryItems(&c.a, &c.b), c.aFirst);
    }
    EXPECT_EQ(GetNameInitial(u""), u'#');
    EXPECT_EQ(GetNameInitial(u"仇人"), u'q');
    EXPECT_EQ(GetNameInitial(u"x曾"), u'x');
}

// The table's readings and the surnames that a name reads otherwise.
TEST(ContactListOrder, NameInitials) {
    const struct {
        const char16_t* name;
        char16_t table, initial;
    } cases[] = {
        {u"一", u'y', u'y'}, {u"中", u'z', u'z'}, {u"李", u'l', u'l'}, {u"王", u'w', u'w'},
        {u"张", u'z', u'z'}, {u"陈", u'c', u'c'}, {u"曾", u'c', u'z'}, {u"解", u'j', u'x'},
        {u"仇", u'c', u'q'}, {u"查", u'c', u'z'}, {u"乐", u'l', u'y'}, {u"单", u'd', u's'},
        {u"长", u'z', u'z'}, {u"行", u'x', u'x'}, {u"朴", u'p', u'p'}, {u"能", u'n', u'n'},
        {u"Ann", u'A', u'A'}, {u"\u9FA6", u'\u9FA6', u'\u9FA6'}, {u"\u4DFF", u'\u4DFF', u'\u4DFF'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.name)));
        EXPECT_EQ(GetPinyinInitial(c.name[0]), c.table);
        EXPECT_EQ(GetNameInitial(c.name), c.initial);
        // A surname reads its own way only at the start of a name.
        EXPECT_EQ(GetNameInitial(std::u16string(u"王") + c.name), u'w');
    }
    // Every entry but the last is a letter a pinyin reading can begin with,
    // also for the characters of units and those made in Japan.
    for (size_t i = 0; i + 1 < kPinyinInitialTableSize; ++i) {
        unsigned char b = PinyinInitialTable[i];
        EXPECT_TRUE(b >= 'a' && b <= 'z' && b != 'i' && b != 'u' && b != 'v') << i;
    }
    EXPECT_EQ(PinyinInitialTable[kPinyinInitialTableSize - 1], 0);
    EXPECT_EQ(GetPinyinInitial(u'\u5159'), u's');  // decagram, shí kè
    EXPECT_EQ(GetPinyinInitial(u'\u55E7'), u'j');  // gallon, jiā lún
}

TEST(ContactListEntries, OneEntryPerAccountWithinTheLimit) {
    CZRListView list;
    list.SetMaxCount(2);
    list.AddItem(Item(1, u"a"));
    list.AddItem(Item(2, u"b"));
    list.AddItem(Item(1, u"a2"));  // overwrites
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindItem(1)->nickName, u"a2");
    list.AddItem(Item(3, u"c"));  // full: the last entry goes
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindItem(2), nullptr);
    EXPECT_EQ(list.GetItem(1)->uin, 3u);
    EXPECT_TRUE(list.RemoveItem(1));
    EXPECT_FALSE(list.RemoveItem(1));
    EXPECT_EQ(list.RefreshItemOf(99), -1);
    list.SetMaxCount(0);
    EXPECT_EQ(list.GetMaxCount(), 0xFFFFFFFFu);
    // Equal entries keep their order.
    CZRListView s;
    for (uint64_t u : {5, 4, 3}) s.AddItem(Item(u, u"same", 10));
    s.Sort();
    EXPECT_EQ(s.GetItem(0)->uin, 5u);
    EXPECT_EQ(s.GetItem(2)->uin, 3u);
}

}  // namespace
