// Every clickable element of the program's windows is bound to a handler once
// the window is built, or is named below with the reason it needs none: a
// control that ships unwired fails here with its window and element names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app_testing.h"
#include "platform/ui/widgets.h"

namespace {

using apptest::MainWndTest;

// "<window>|<element>": clickable elements that need no click handler.
const std::set<std::string> kDecorative = {
    // The call view binds its hang-up button each time a call starts.
    "MainWnd|Hangup",
};

// Clickable: buttons, links, check boxes, radio and tab buttons. A check box
// counts as bound when its changes are, a tab button when its tab control
// reports changes.
void Unbound(ui::Element* e, const std::string& window, std::vector<std::string>& out) {
    if (!e) return;
    if (auto* b = dynamic_cast<ui::Button*>(e)) {
        bool bound = e->HasEventListener(ui::EVT_CLICK) || e->HasEventListener(ui::EVT_LINK);
        if (dynamic_cast<ui::CheckButton*>(e))
            bound = bound || e->HasEventListener(ui::EVT_CHECK) || e->HasEventListener(ui::EVT_CHECKFACE);
        if (dynamic_cast<ui::TabButton*>(e))
            for (ui::Element* p = e->parent(); p && !bound; p = p->parent())
                if (dynamic_cast<ui::TabCtrl*>(p)) bound = p->HasEventListener(ui::EVT_TAB_CHANGED);
        const std::string key = window + "|" + b->name();
        if (!bound && !kDecorative.count(key)) out.push_back(key);
    }
    for (size_t i = 0; i < e->ChildCount(); ++i) Unbound(e->ChildAt(i), window, out);
}

TEST_F(MainWndTest, EveryClickableElementOfTheLoginAndMainWindowsIsBound) {
    Start();
    std::vector<std::string> unbound;
    Unbound(wnd->GetLoginWindow(), "LoginWnd", unbound);
    SignInOk();
    Unbound(wnd->GetMainWindow(), "MainWnd", unbound);
    EXPECT_EQ(unbound, std::vector<std::string>{});
}

}  // namespace
