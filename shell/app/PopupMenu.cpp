/*
 * Builds a popup menu and runs it as a modal window. AddItem makes the elements and keeps their
 * specs in a parallel list; Track sizes the window from both, places it in the work area and
 * blocks in the modal loop. The listener installed by the constructor turns clicks and keys into
 * ChooseItem or Dismiss, which set m_nChosen and end the loop. Track then hides the window and
 * fires the event on the chosen item. Items belong in the menu before Track, because sizes are
 * worked out once at its start.
 */
#include "shell/app/PopupMenu.h"

#include <algorithm>

#include "platform/gfx/text.h"
#include "platform/ui/app.h"
#include "platform/ui/widgets.h"
#include "shell/app/ShellUi.h"

namespace {

constexpr int kItemHeight = 30, kSeparatorHeight = 9, kTextRight = 20, kPad = 4;
// The icon column: icons at kIconLeft, the text after the column when any
// item has an icon, else at kTextLeft.
constexpr int kIconLeft = 10, kIconSize = 16, kIconGap = 10, kTextLeft = 12;
// 10 + 16 + 10 = 36, so text beside icons starts 24 units further right than text in a menu
// without them.
constexpr int kIconTextLeft = kIconLeft + kIconSize + kIconGap;
CShellMenu* g_current = nullptr;

bool IsCommandName(const std::string& n) {
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

CShellMenu* CurrentShellMenu() { return g_current; }

CShellMenu::CShellMenu() {
    m_pWnd = shellui::CreateLayoutWindow(kLayout);
    if (!m_pWnd) return;
    m_pWnd->SetWindowType(ui::WindowType::kPopupMenu);
    m_pItems = shellui::Find(m_pWnd.get(), "MenuItems");
    // A layout without a MenuItems element gets its items directly in the window.
    if (!m_pItems) m_pItems = m_pWnd.get();
    // The listener captures this, which is why the destructor has to take it off the window.
    m_input = ui::MakeMessageListener([this](ui::Element* target, ui::Message& m) -> intptr_t {
        if (m.id == ui::MSG_KEYDOWN && m.param == ui::KEY_ESCAPE) {
            Dismiss();
            return 1;
        }
        // The arrows move the keyboard's item; Enter chooses it.
        if (m.id == ui::MSG_KEYDOWN && (m.param == ui::KEY_DOWN || m.param == ui::KEY_UP)) {
            StepKeyItem(m.param == ui::KEY_UP);
            return 1;
        }
        if (m.id == ui::MSG_KEYDOWN && m.param == ui::KEY_RETURN) {
            if (ui::Element* f = m_pWnd->focused()) ChooseItem(f);
            return 1;
        }
        if (m.id != ui::MSG_CLICK) return 0;
        // The target may be a child such as the icon, so the walk goes up to the nearest element
        // with a numeric name and stops below the window.
        for (ui::Element* e = target; e && e != m_pWnd.get(); e = e->parent())
            if (IsCommandName(e->name())) {
                ChooseItem(e);
                return 1;
            }
        // A click beside the items.
        if (target == m_pWnd.get()) Dismiss();
        return 1;
    });
    m_pWnd->AddMessageListener(m_input);
}

CShellMenu::~CShellMenu() {
    if (g_current == this) g_current = nullptr;
    if (!m_pWnd) return;
    // The listener goes before Close, so that nothing raised by closing calls into an object being
    // destroyed.
    m_pWnd->RemoveMessageListener(m_input.get());
    // Closing raises 4098 on the window: the menu went away.
    if (m_pWnd->IsAlive()) m_pWnd->Close();
}

bool CShellMenu::SetBackground(const std::string& path) {
    if (!m_pWnd) return false;
    m_pWnd->SetBackground(0);
    m_pWnd->SetBorder(0, 0, 0);
    return m_pWnd->SetBackgroundImage(path, gfx::DrawMode::NineGrid);
}

ui::Element* CShellMenu::AddItem(const MenuItemSpec& spec) {
    if (!m_pWnd) return nullptr;
    ui::Element* item = nullptr;
    if (spec.separator) {
        item = m_pItems->CreateChild("frame", "0");
        if (!item) return nullptr;
        item->SetSize(ui::kFill, kSeparatorHeight);
        if (ui::Element* line = item->CreateChild("frame", "Separator")) {
            line->SetSize(ui::kFill, 1);
            line->SetMargins({8, 4, 8, 4});
            // Keeps the spec's RGB and replaces its alpha with 0x30: 0xFF000000 becomes
            // 0x30000000, a faint line in the text colour.
            line->SetBackground((spec.color & 0x00FFFFFF) | 0x30000000);
        }
    } else {
        // The command number becomes the element's name; the click listener recognises items by it
        // and ChooseItem parses it back.
        item = m_pItems->CreateChild("button", std::to_string(spec.command), "MenuItem");
        if (!item) return nullptr;
        item->SetSize(ui::kFill, kItemHeight);
        item->SetText(spec.text);
        item->SetTextColor(spec.color);
        ui::Ref<ui::Data> left = ui::Data::Create();
        left->SetText("textalign", std::string("left"));
        item->ApplyAttributes(*left);
        item->SetPadding({kTextLeft, 0, kTextRight, 0});
        item->SetFocusable(false);
        gfx::FontSpec f = item->font();
        if (spec.bold) f.weight = 700;
        item->SetFont(f);
        item->Enable(!spec.disabled);
        if (!spec.icon.empty())
            if (ui::Element* icon = item->CreateChild("image", "Icon")) {
                icon->SetSize(kIconSize, kIconSize);
                icon->SetPos(kIconLeft - kIconTextLeft, (kItemHeight - kIconSize) / 2);
                icon->SetImage(spec.icon);
            }
    }
    // Both lists grow together and a failed creation returns before either does, so index i means
    // the same item in m_items and m_specs.
    m_items.push_back(ui::Ref<ui::Element>(item));
    m_specs.push_back(spec);
    return item;
}

void CShellMenu::Fit() {
    // One text column for every item: after the icons when any item has one.
    const bool icons = std::any_of(m_specs.begin(), m_specs.end(),
                                   [](const MenuItemSpec& s) { return !s.separator && !s.icon.empty(); });
    const int textLeft = icons ? kIconTextLeft : kTextLeft;
    // The width is at least 120. The height adds up from the padding: two items and a separator
    // give 8 + 30 + 30 + 9 = 77.
    int w = 120, h = 2 * kPad;
    for (size_t i = 0; i < m_items.size(); ++i) {
        const MenuItemSpec& s = m_specs[i];
        if (s.separator) {
            h += kSeparatorHeight;
            continue;
        }
        // The icon's place counts from the item's edge, not from its padding.
        m_items[i]->SetPadding({textLeft, 0, kTextRight, 0});
        if (ui::Element* icon = m_items[i]->FindChild("Icon"))
            icon->SetPos(kIconLeft - textLeft, (kItemHeight - kIconSize) / 2);
        // Measured with the item's own font, so bold text gets its greater width. A text 100 wide
        // needs 100 + 36 + 20 + 8 = 164 with icons and 140 without.
        gfx::FontSpec f = m_items[i]->font();
        w = std::max(w, gfx::TextWidth(f, s.text) + textLeft + kTextRight + 2 * kPad);
        h += kItemHeight;
    }
    m_pWnd->SetSize(w, h);
    m_pWnd->RequestLayout();
}

ui::Element* CShellMenu::ItemOf(uint32_t command) const {
    for (size_t i = 0; i < m_items.size(); ++i)
        if (!m_specs[i].separator && m_specs[i].command == command) return m_items[i].get();
    return nullptr;
}

void CShellMenu::StepKeyItem(bool back) {
    const size_t n = m_items.size();
    if (!m_pWnd || n == 0) return;
    // n stands for "no item has the focus".
    size_t at = n;
    for (size_t i = 0; i < n; ++i)
        if (m_items[i].get() == m_pWnd->focused()) at = i;
    for (size_t step = 1; step <= n; ++step) {
        // Adding n - step walks backwards without going below zero: with n = 4 and at = 0, Up
        // tries 3, 2, 1 and then 0 again. Without a focused item, Down starts at 0 and Up at n -
        // 1.
        const size_t i = at == n ? (back ? n - step : step - 1) : (at + (back ? n - step : step)) % n;
        if (!m_specs[i].separator && m_items[i]->IsEnabledInTree()) {
            m_pWnd->SetFocusElement(m_items[i].get());
            return;
        }
    }
}

bool CShellMenu::ChooseItem(ui::Element* item) {
    if (!item || !item->IsEnabledInTree()) return false;
    // The name must be a decimal number, since std::stoul throws on text it cannot convert.
    m_nChosen = static_cast<uint32_t>(std::stoul(item->name()));
    // The menu goes first; Track then raises the choice, as after a real menu.
    if (m_pWnd) m_pWnd->EndModal(ui::IDOK);
    return true;
}

bool CShellMenu::Choose(uint32_t command) { return ChooseItem(ItemOf(command)); }

void CShellMenu::Dismiss() {
    m_nChosen = 0;
    if (m_pWnd) m_pWnd->EndModal(ui::IDCANCEL);
}

uint32_t CShellMenu::Track(int x, int y) {
    if (!m_pWnd) return 0;
    Fit();
    int l = 0, t = 0, r = 1920, b = 1080;
    ui::WorkArea(l, t, r, b);
    const float s = m_pWnd->scale();  // screen places count device pixels
    // std::clamp needs ordered bounds, so the inner max covers a menu wider than the work area,
    // which then starts at its left edge. At scale 1.5 a width of 200 takes 300 pixels, so with r
    // = 1920 x is at most 1620.
    x = std::clamp(x, l, std::max(l, r - static_cast<int>(m_pWnd->width() * s)));
    y = std::clamp(y, t, std::max(t, b - static_cast<int>(m_pWnd->height() * s)));
    m_pWnd->MoveTo(x, y);
    m_nChosen = 0;
    // Saved and restored around the loop, so a menu tracked from within another one hands the
    // current place back when it ends.
    CShellMenu* outer = g_current;
    g_current = this;
    ui::Ref<ui::Window> keep = m_pWnd;
    keep->DoModal(nullptr);
    g_current = outer;
    if (keep->IsAlive()) keep->ShowWindow(false);
    // ItemOf finds the element again by command, and the Ref holds it while the event's handlers
    // run.
    if (m_nChosen)
        if (ui::Ref<ui::Element> item{ItemOf(m_nChosen)}) item->FireEvent(EVT_MENU_CHOSEN);
    return m_nChosen;
}
