// Text beside icons, as painted: in the message box of every icon kind with
// a short, a long and a wrapping text, and in the row and tray menus, the
// text's ink keeps clear of the icon and of the borders. The icon's box and
// the text's ink are found in the painted pixels: the picture with the text
// made transparent against the one with the icon hidden gives the icon, the
// picture with the text against the one without gives the ink.
#include <gtest/gtest.h>

#include "app_testing.h"
#include "shell/app/MessageBoxEx.h"
#include "shell/app/PopupMenu.h"

namespace {

using apptest::ShellTest;

// Bounding box of the pixels where two pictures of one window differ.
gfx::Rect Changed(const gfx::Bitmap& a, const gfx::Bitmap& b) {
    gfx::Rect r{1 << 20, 1 << 20, -1, -1};
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            if (a.At(x, y) != b.At(x, y)) {
                r.l = std::min(r.l, x);
                r.t = std::min(r.t, y);
                r.r = std::max(r.r, x + 1);
                r.b = std::max(r.b, y + 1);
            }
    return r.r < 0 ? gfx::Rect{} : r;
}

std::string Show(const gfx::Rect& r) {
    return "(" + std::to_string(r.l) + "," + std::to_string(r.t) + ")-(" + std::to_string(r.r) + "," +
           std::to_string(r.b) + ")";
}

gfx::Bitmap Paint(ui::Window* w) {
    w->PaintNow();
    return w->canvas().bitmap();
}

// Gap between the ink and the icon side by side (negative: they overlap).
int GapBeside(const gfx::Rect& icon, const gfx::Rect& ink) {
    if (ink.b <= icon.t || ink.t >= icon.b) return 1 << 20;  // one above the other
    return ink.l >= icon.r ? ink.l - icon.r : icon.l >= ink.r ? icon.l - ink.r : -1;
}

constexpr int kBorderMargin = 12, kIconGap = 8;

struct BoxCase {
    const char* name;
    uint32_t icon;
    std::u16string text;
    const char* ref = nullptr;  // the stored picture of the box, if any
};

class TextBesideIconsTest : public ShellTest {};

TEST_F(TextBesideIconsTest, MessageBoxTextKeepsClearOfItsIconAndBorders) {
    const std::u16string shortText = u"Saved.";
    const std::u16string longText = u"Camvale cannot reach the server now; try it again later.";
    const std::u16string wrapping =
        u"Your account was signed in on another computer, so this one has been signed out. If that was not you, "
        u"change your password at once and sign in again to keep your contacts and your history safe.";
    const BoxCase cases[] = {
        {"error, short", MB_ICONERROR, shortText},       {"error, long", MB_ICONERROR, longText},
        {"error, wrapping", MB_ICONERROR, wrapping, "msgbox_error_wrapping"},
        {"warning, short", MB_ICONWARNING, shortText},
        {"warning, long", MB_ICONWARNING, longText},     {"warning, wrapping", MB_ICONWARNING, wrapping},
        {"information, short", MB_ICONINFORMATION, shortText},
        {"information, long", MB_ICONINFORMATION, longText},
        {"information, wrapping", MB_ICONINFORMATION, wrapping},
        {"no icon, short", 0, shortText},               {"no icon, long", 0, longText},
        {"no icon, wrapping", 0, wrapping},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        WhenModal("MsgBoxEx", [&](ui::Window* box) {
            ui::Element* text = box->FindChild("TextStatic");
            ui::Element* icon = box->FindChild("ImageStatic");
            const gfx::Color ink = text->textColor();
            const gfx::Bitmap full = Paint(box);
            if (c.ref) {
                EXPECT_TRUE(apptest::MatchesReference(full, c.ref));
            }
            text->SetTextColor(0x00000000);
            const gfx::Bitmap noText = Paint(box);
            const bool hasIcon = icon->visible();
            icon->Hide();
            const gfx::Bitmap bare = Paint(box);
            if (hasIcon) icon->Show();
            text->SetTextColor(ink);
            const gfx::Rect inkBox = Changed(full, noText), iconBox = Changed(noText, bare);
            const gfx::Rect buttons = box->FindChild("MsgBoxButtons")->rect();
            ASSERT_FALSE(inkBox.Empty());
            EXPECT_EQ(!iconBox.Empty(), c.icon != 0);
            if (c.icon) {
                EXPECT_GE(GapBeside(iconBox, inkBox), kIconGap) << "icon " << Show(iconBox) << " ink " << Show(inkBox);
                EXPECT_GE(iconBox.l, kBorderMargin) << Show(iconBox);
            }
            EXPECT_GE(inkBox.l, kBorderMargin) << Show(inkBox);
            EXPECT_LE(inkBox.r, box->width() - kBorderMargin) << Show(inkBox) << " in " << box->width();
            EXPECT_LE(inkBox.b, buttons.t - 4) << Show(inkBox) << " buttons at " << buttons.t;
            Click(box, box->FindChild("Btn_1"));
        });
        EXPECT_EQ(ShowMessageBoxEx(nullptr, c.text, u"Camvale", MB_OK | c.icon), IDOK);
    }
}

struct MenuCase {
    const char* name;
    bool icons;     // every item with its icon
    bool rowStyle;  // the row menu's dark background and white text
    const char* ref = nullptr;
};

TEST_F(TextBesideIconsTest, MenuItemTextKeepsClearOfItsIconAndBorders) {
    const MenuCase cases[] = {
        {"row menu with icons", true, true, "menu_row_icons"},
        {"row menu without icons", false, true},
        {"plain menu with icons", true, false},
        {"plain menu without icons", false, false},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        CShellMenu menu;
        ASSERT_TRUE(menu.IsValid());
        if (c.rowStyle) menu.SetBackground("theme:MainPanel\\menu_bg.hvt");
        const uint32_t color = c.rowStyle ? 0xFFFFFFFF : 0xFF000000;
        // The row menu's icons are white, for its dark background.
        const std::pair<const char*, const char*> items[] = {
            {"Menu_VideoCall", c.rowStyle ? "theme:MainPanel\\menu_item_video_icon.png" : "theme:MsgBox/info.png"},
            {"Menu_Remark", c.rowStyle ? "theme:MainPanel\\menu_item_edit_icon.png" : "theme:MsgBox/warning.png"},
        };
        uint32_t command = 103;
        for (const auto& [key, icon] : items) {
            MenuItemSpec s;
            s.command = command++;
            s.text = shellui::Str(key);
            s.icon = c.icons ? icon : "";
            s.color = color;
            ASSERT_NE(menu.AddItem(s), nullptr);
        }
        WhenModal("ShellMenu", [&](ui::Window* m) {
            for (uint32_t cmd = 103; cmd < command; ++cmd) {
                SCOPED_TRACE(cmd);
                ui::Element* item = menu.ItemOf(cmd);
                ui::Element* icon = item->FindChild("Icon");
                const gfx::Bitmap full = Paint(m);
                if (c.ref && cmd == 103) {
                    EXPECT_TRUE(apptest::MatchesReference(full, c.ref));
                }
                item->SetTextColor(0x00000000);
                const gfx::Bitmap noText = Paint(m);
                if (icon) icon->Hide();
                const gfx::Bitmap bare = Paint(m);
                if (icon) icon->Show();
                item->SetTextColor(color);
                const gfx::Rect inkBox = Changed(full, noText), iconBox = Changed(noText, bare);
                const gfx::Rect row = item->rect();
                ASSERT_FALSE(inkBox.Empty());
                EXPECT_EQ(!iconBox.Empty(), c.icons);
                if (c.icons) {
                    EXPECT_GE(GapBeside(iconBox, inkBox), kIconGap) << "icon " << Show(iconBox) << " ink " << Show(inkBox);
                    EXPECT_GE(iconBox.l, row.l + 4) << Show(iconBox) << " row " << Show(row);
                }
                EXPECT_GE(inkBox.l, row.l + kBorderMargin) << Show(inkBox) << " row " << Show(row);
                EXPECT_LE(inkBox.r, m->width() - kBorderMargin) << Show(inkBox) << " in " << m->width();
                EXPECT_GE(inkBox.t, row.t) << Show(inkBox) << " row " << Show(row);
                EXPECT_LE(inkBox.b, row.b) << Show(inkBox) << " row " << Show(row);
            }
            menu.Dismiss();
        });
        EXPECT_EQ(menu.Track(100, 100), 0u);
    }
}

}  // namespace
