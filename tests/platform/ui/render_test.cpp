// What a person sees: the login window rendered offscreen to PNG, compared
// with small stored references (half the 100% size) by a tolerant pixel
// comparison, at 100% and at 200% scale. CAMVALE_UPDATE_REFERENCES=1 rewrites
// the references.
#include <cstdlib>

#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

const std::string kRefDir = CAMVALE_UI_TEST_DIR;

// Box-filter reduction by an integer factor.
gfx::Bitmap Reduce(const gfx::Bitmap& src, int f) {
    gfx::Bitmap out(src.width() / f, src.height() / f);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            unsigned sum[4] = {0, 0, 0, 0};
            for (int yy = 0; yy < f; ++yy)
                for (int xx = 0; xx < f; ++xx) {
                    uint32_t p = src.At(x * f + xx, y * f + yy);
                    for (int c = 0; c < 4; ++c) sum[c] += (p >> (c * 8)) & 0xFF;
                }
            uint32_t p = 0;
            for (int c = 0; c < 4; ++c) p |= (sum[c] / (f * f)) << (c * 8);
            out.row(y)[x] = p;
        }
    return out;
}

struct Diff {
    double meanAbs = 0;
    double farShare = 0;  // share of pixels off by more than 48 in a channel
};

Diff Compare(const gfx::Bitmap& a, const gfx::Bitmap& b) {
    Diff d;
    if (a.size() != b.size()) {
        d.meanAbs = 255;
        d.farShare = 1;
        return d;
    }
    uint64_t total = 0, far = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            uint32_t p = a.At(x, y), q = b.At(x, y);
            int worst = 0;
            for (int c = 0; c < 4; ++c) {
                int v = std::abs(static_cast<int>((p >> (c * 8)) & 0xFF) - static_cast<int>((q >> (c * 8)) & 0xFF));
                total += v;
                worst = std::max(worst, v);
            }
            if (worst > 48) ++far;
        }
    size_t n = static_cast<size_t>(a.width()) * a.height();
    d.meanAbs = static_cast<double>(total) / (n * 4.0);
    d.farShare = static_cast<double>(far) / n;
    return d;
}

class Render : public UiTest {
protected:
    Ref<ui::Window> LoginWindow(float scale) {
        Ref<Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|LoginWnd");
        Ref<ui::Window> w(static_cast<ui::Window*>(e.get()));
        w->SetScale(scale);
        Element* head = w->FindChild("headimage")->CreateChild("image", "RoundHead");
        head->SetImage("theme:Head\\1_100.png");
        auto* account = Find<ui::Combo>(w.get(), "YloNumber");
        account->AddItem(u"10001");
        account->Select(0);
        Find<ui::Edit>(w.get(), "YloPassword")->SetText(u"12345678");
        Find<ui::CheckButton>(w.get(), "RememberPwd")->SetChecked(true);
        return w;
    }

    void CheckAgainst(ui::Window* w, const std::string& refName, int reduce) {
        std::string shot = ::testing::TempDir() + "/" + refName;
        ASSERT_TRUE(w->SaveScreenshot(shot));
        gfx::Image full;
        ASSERT_TRUE(gfx::LoadImageFile(shot, full));
        EXPECT_EQ(full.width(), static_cast<int>(360 * w->scale()));
        EXPECT_EQ(full.height(), static_cast<int>(480 * w->scale()));
        gfx::Bitmap small = Reduce(full.first(), reduce);
        std::string ref = kRefDir + "/" + refName;
        if (std::getenv("CAMVALE_UPDATE_REFERENCES")) {
            ASSERT_TRUE(gfx::SavePng(small, ref));
        }
        gfx::Image want;
        ASSERT_TRUE(gfx::LoadImageFile(ref, want)) << ref;
        Diff d = Compare(small, want.first());
        if (d.meanAbs > 4 || d.farShare > 0.015) gfx::SavePng(small, ::testing::TempDir() + "/actual_" + refName);
        EXPECT_LE(d.meanAbs, 4.0) << refName;
        EXPECT_LE(d.farShare, 0.015) << refName;
    }
};

TEST_F(Render, LoginWindowAt100Percent) {
    auto w = LoginWindow(1.0f);
    CheckAgainst(w.get(), "ref_login_100.png", 2);
}

TEST_F(Render, LoginWindowAt200Percent) {
    auto w = LoginWindow(2.0f);
    CheckAgainst(w.get(), "ref_login_200.png", 4);
}

TEST_F(Render, TheComparisonSeesAChangedWindow) {
    auto w = LoginWindow(1.0f);
    w->FindChild("Login")->Hide();
    w->FindChild("headimage")->Hide();
    std::string shot = ::testing::TempDir() + "/changed.png";
    ASSERT_TRUE(w->SaveScreenshot(shot));
    gfx::Image full, want;
    ASSERT_TRUE(gfx::LoadImageFile(shot, full));
    ASSERT_TRUE(gfx::LoadImageFile(kRefDir + "/ref_login_100.png", want));
    Diff d = Compare(Reduce(full.first(), 2), want.first());
    EXPECT_GT(d.farShare, 0.015);
}

}  // namespace
