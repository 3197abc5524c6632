#pragma once
// CDelAccountWndLogic: the dialog the login window opens when a saved
// account is removed from its list. It asks whether only the saved sign-in
// goes (1) or the account's local messages too (2); 0 when cancelled.
#include <cstdint>

#include "platform/baselib/zrcom.h"
#include "platform/ui/window.h"
#include "shell/app/ShellUi.h"

class CDelAccountWndLogic {
public:
    static constexpr const char* kLayout = "platformlyml:DeleteLoginAccountFrame.xml|DeleteAccount_Wnd";
    enum : int { kCancelled = 0, kDeleteLogin = 1, kDeleteAll = 2 };

    CDelAccountWndLogic() = default;
    ~CDelAccountWndLogic();
    CDelAccountWndLogic(const CDelAccountWndLogic&) = delete;
    CDelAccountWndLogic& operator=(const CDelAccountWndLogic&) = delete;

    // Runs the dialog over owner; 0 (S_OK) with the answer in result, or
    // E_FAIL when the window cannot be built.
    int32_t DoModal(ui::Window* owner, int* result);
    ui::Window* window() const { return m_pWnd.get(); }

private:
    void OnOK();
    void OnCancel();

    ui::Ref<ui::Window> m_pWnd;
    ui::Ref<ui::Element> m_pGroup;
    shellui::Listeners m_events;
    int m_nResult = kCancelled;
};
