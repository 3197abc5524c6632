#pragma once
// CShellMenu: the popup menu of the tray icon and of the list rows. Each
// item carries its command number as its name ("%u"); choosing an item
// raises event 102 on it and ends the menu (Up and Down move the keyboard's
// item, Enter chooses it); Esc or a click beside the items
// dismisses it. When the menu goes it raises 4098 on its window.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window.h"

constexpr uint32_t EVT_MENU_CHOSEN = 102;

struct MenuItemSpec {
    uint32_t command = 0;
    std::u16string text;
    std::string icon;          // none when empty
    bool disabled = false;
    bool bold = false;
    bool separator = false;
    uint32_t color = 0xFF000000;
    std::u16string secondText;  // not shown by either menu
};

class CShellMenu {
public:
    static constexpr const char* kLayout = "platformlyml:Camvale.xml|ShellMenu";

    CShellMenu();
    ~CShellMenu();
    CShellMenu(const CShellMenu&) = delete;
    CShellMenu& operator=(const CShellMenu&) = delete;

    bool IsValid() const { return m_pWnd != nullptr; }
    ui::Window* window() const { return m_pWnd.get(); }
    // A nine-grid background picture (skin path); the default is plain white.
    bool SetBackground(const std::string& path);
    // Appends an item; the element is returned (null when it cannot be made).
    ui::Element* AddItem(const MenuItemSpec& spec);
    // Shows the menu with its top-left corner at a screen point (kept on the
    // screen) and runs it; the command chosen, 0 when dismissed.
    uint32_t Track(int x, int y);
    // Ends a running menu without a choice.
    void Dismiss();
    // Chooses the item of a command as a click would (false when it is
    // missing or disabled).
    bool Choose(uint32_t command);
    ui::Element* ItemOf(uint32_t command) const;
    size_t ItemCount() const { return m_items.size(); }
    const std::vector<MenuItemSpec>& Items() const { return m_specs; }

private:
    void Fit();
    bool ChooseItem(ui::Element* item);
    // The next (or previous) item that can be chosen takes the keyboard.
    void StepKeyItem(bool back);

    ui::Ref<ui::Window> m_pWnd;
    ui::Element* m_pItems = nullptr;
    std::vector<ui::Ref<ui::Element>> m_items;
    std::vector<MenuItemSpec> m_specs;
    ui::Ref<ui::MessageListener> m_input;
    uint32_t m_nChosen = 0;
};

// The menu being tracked now (null when none): tests and diagnostics.
CShellMenu* CurrentShellMenu();
