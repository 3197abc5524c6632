// What a person sees: the login window rendered offscreen to PNG, compared
// with full-size stored references at 100% and at 200% scale.
// CAMVALE_UPDATE_REFS=1 writes a missing reference.
#include "tests/support/picture_compare.h"
#include "ui_testing.h"

namespace {

using namespace uitest;
using ui::Element;
using ui::Ref;

// Fills a login window with fixed inputs, saves it as a picture in the test's temporary folder and
// reads that file back, so saving and decoding are tested along with drawing. Two tests compare
// the result with the stored reference for their scale. The third hides two elements and expects a
// mismatch, which shows that the comparison can fail.
const std::string kRefDir = CAMVALE_UI_TEST_DIR;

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

    static gfx::Bitmap Picture(ui::Window* w, const std::string& file) {
        std::string shot = ::testing::TempDir() + "/" + file;
        EXPECT_TRUE(w->SaveScreenshot(shot));
        gfx::Image full;
        EXPECT_TRUE(gfx::LoadImageFile(shot, full));
        // The expectations above do not stop the function, so a failed load still gets here. An
        // empty bitmap then lets the caller's size checks fail instead of asking an empty image
        // for its first frame.
        return full.empty() ? gfx::Bitmap() : full.first();
    }

    void CheckAgainst(ui::Window* w, const std::string& refName) {
        gfx::Bitmap full = Picture(w, "shot.png");
        // The layout's 360 by 480 units grow with the scale: at 2.0 the picture must be 720 by 960
        // pixels.
        EXPECT_EQ(full.width(), static_cast<int>(360 * w->scale()));
        EXPECT_EQ(full.height(), static_cast<int>(480 * w->scale()));
        EXPECT_TRUE(shotcmp::MatchesReference(full, kRefDir, refName, ::testing::TempDir()));
    }
};

TEST_F(Render, LoginWindowAt100Percent) {
    auto w = LoginWindow(1.0f);
    CheckAgainst(w.get(), "ref_login_100");
}

TEST_F(Render, LoginWindowAt200Percent) {
    auto w = LoginWindow(2.0f);
    CheckAgainst(w.get(), "ref_login_200");
}

TEST_F(Render, TheComparisonSeesAChangedWindow) {
    auto w = LoginWindow(1.0f);
    w->FindChild("Login")->Hide();
    w->FindChild("headimage")->Hide();
    gfx::Image want;
    ASSERT_TRUE(gfx::LoadImageFile(kRefDir + "/ref_login_100.png", want));
    const shotcmp::Verdict v = shotcmp::Compare(Picture(w.get(), "changed.png"), want.first());
    EXPECT_TRUE(v.sameSize);
    EXPECT_FALSE(v.matches) << shotcmp::Describe(v);
}

}  // namespace
