// The stored screenshots and the rule they are compared by: every reference
// fails against the reference of its neighbouring state (one contact more or
// less, a renamed contact, another status), the same state drawn in process
// and on the X server matches, and on one picture a moved
// label or a square over text fails while anti-aliasing noise passes.
#include <gtest/gtest.h>

#include "app_testing.h"
#include "tests/support/picture_compare.h"

namespace {

const std::string kAppRefs = apptest::kRefDir;

gfx::Bitmap Load(const std::string& path) {
    gfx::Image img;
    EXPECT_TRUE(gfx::LoadImageFile(path, img)) << path;
    return img.empty() ? gfx::Bitmap() : img.first();
}

struct PairCase {
    const char* a;
    const char* b;
    bool same;  // one state (drawn two ways) or two neighbouring states
};

TEST(References, NeighbouringStatesDifferAndOneStateMatches) {
    const PairCase cases[] = {
        {"main_window", "x11_main", false},  // four contacts, three
        {"x11_main", "x11_status", false},   // a head turned online
        {"x11_main", "x11_renamed", false},  // a contact renamed and moved
        {"x11_status", "x11_renamed", false},
        {"remark_wnd", "x11_remark", false},  // a remark in the box, none
        {"validate_wnd", "x11_validate", false},  // another picture
        {"x11_login_after", "x11_saved_login", false},
        {"x11_saved_login", "x11_deleted", false},
        {"x11_saved_login", "x11_account_list", false},  // the list closed, open
        {"x11_deleted", "x11_fresh", false},  // checks kept, cleared
        {"../../services/refs/history_empty", "../../services/refs/history_selected", false},
        {"../../services/refs/history_selected", "../../services/refs/history_removed", false},
        {"../../services/refs/audiotest_mic", "../../services/refs/audiotest_speaker", false},
        {"about_dlg", "x11_about", true},
        {"logining_panel", "logining_panel_tip", false},  // a button's tip shown
        {"x11_call_10001", "x11_call_10002", false},  // the peer's name on its picture
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const gfx::Bitmap a = Load(kAppRefs + "/" + c.a + ".png"), b = Load(kAppRefs + "/" + c.b + ".png");
        const shotcmp::Verdict v = shotcmp::Compare(a, b);
        ASSERT_TRUE(v.sameSize) << a.width() << "x" << a.height() << " " << b.width() << "x" << b.height();
        EXPECT_EQ(v.matches, c.same) << shotcmp::Describe(v);
    }
}

// The row of a picture with the most ink changes (the richest line of text).
int RichestRow(const gfx::Bitmap& p) {
    int best = 0, bestY = 0;
    for (int y = 0; y < p.height(); ++y) {
        int n = 0;
        for (int x = 1; x < p.width(); ++x) n += shotcmp::ChannelGap(p.At(x, y), p.At(x - 1, y)) > 64;
        if (n > best) best = n, bestY = y;
    }
    return bestY;
}

int FirstInk(const gfx::Bitmap& p, int y) {
    for (int x = 1; x < p.width(); ++x)
        if (shotcmp::ChannelGap(p.At(x, y), p.At(x - 1, y)) > 64) return x;
    return 0;
}

struct EditCase {
    const char* name;
    void (*edit)(gfx::Bitmap&);
    bool matches;
};

TEST(References, AMovedLabelOrASquareOverTextFailsAndSmoothingNoisePasses) {
    const EditCase cases[] = {
        {"text line moved 2 px right",
         [](gfx::Bitmap& p) {
             const int y0 = RichestRow(p);
             for (int y = std::max(0, y0 - 5); y < std::min(p.height(), y0 + 5); ++y)
                 for (int x = p.width() - 1; x >= 2; --x) p.row(y)[x] = p.row(y)[x - 2];
         },
         false},
        {"a 16 px square on the text",
         [](gfx::Bitmap& p) {
             const int y0 = RichestRow(p), x0 = FirstInk(p, y0);
             for (int y = std::max(0, y0 - 8); y < std::min(p.height(), y0 + 8); ++y)
                 for (int x = x0; x < std::min(p.width(), x0 + 16); ++x) p.row(y)[x] = 0xFF3080E0;
         },
         false},
        {"smoothed edges off by 48",
         [](gfx::Bitmap& p) {
             const gfx::Bitmap o = p;
             for (int y = 0; y < p.height(); ++y)
                 for (int x = 1; x < p.width(); ++x) {
                     if (shotcmp::ChannelGap(o.At(x, y), o.At(x - 1, y)) == 0) continue;
                     uint32_t c = gfx::BlendPixel(0xFFFFFFFF, o.At(x, y)), out = 0xFF000000;
                     for (int s = 0; s < 24; s += 8) {
                         const int v = int((c >> s) & 0xFF);
                         out |= uint32_t(v > 127 ? v - 48 : v + 48) << s;
                     }
                     p.row(y)[x] = out;
                 }
         },
         true},
        {"a few stray pixels",
         [](gfx::Bitmap& p) {
             for (int i = 0; i < 4; ++i) p.row(p.height() / 2)[p.width() / 2 + i] ^= 0x00FFFFFF;
         },
         true},
    };
    const gfx::Bitmap original = Load(kAppRefs + "/x11_main.png");
    ASSERT_FALSE(original.empty());
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        gfx::Bitmap edited = original;
        c.edit(edited);
        const shotcmp::Verdict v = shotcmp::Compare(edited, original);
        EXPECT_EQ(v.matches, c.matches) << shotcmp::Describe(v);
    }
}

}  // namespace
