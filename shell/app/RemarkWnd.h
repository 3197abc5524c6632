#pragma once
// RemarkWnd: the small modal window in which the user sets a contact's
// remark name. It shows the contact's round head and current name and an
// edit box with the current remark (24 UTF-8 bytes at most).
#include <cstdint>

#include "platform/baselib/zrstring.h"
#include "platform/ui/window.h"
#include "shell/app/HeadCtrls.h"
#include "shell/app/ShellUi.h"

class RemarkWnd {
public:
    static constexpr const char* kLayout = "platformlyml:Camvale.xml|RemarkWnd";
    static constexpr int kRemarkLimit = 24;

    RemarkWnd() = default;
    ~RemarkWnd();
    RemarkWnd(const RemarkWnd&) = delete;
    RemarkWnd& operator=(const RemarkWnd&) = delete;

    // Runs the window over owner for one account and returns the text
    // confirmed; cancelled (when given) tells whether the user cancelled.
    // Account 0 shows nothing and answers the text of E_INVALIDARG.
    CZRStringW DoModal(ui::Window* owner, uint64_t account, bool* cancelled);
    ui::Window* window() const { return m_pWnd.get(); }

private:
    void Create();
    void OnOK();
    void OnCancel();
    void OnTextChanged();
    void Finish();

    ui::Ref<ui::Window> m_pWnd;
    ui::Ref<ui::Element> m_pNickName, m_pRemarkName, m_pBtnOK;
    zr::ComPtr<IZRRoundHead> m_pHead;
    shellui::Listeners m_events;
    bool m_bCancelled = false;
    CZRStringW m_strResult;
};
