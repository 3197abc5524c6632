/*
 * Asks for a contact's remark name in a modal window. DoModal builds the window through Create,
 * fills it from the engine's user info and blocks in RunModal; the button and key listeners end in
 * OnOK or OnCancel, which store the result and the cancel flag before Finish ends the loop.
 * RunModal drops the window afterwards, so the next DoModal builds a new one.
 */
#include "shell/app/RemarkWnd.h"

#include "platform/ui/widgets.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/services/UtilMisc.h"

using shellui::Find;

RemarkWnd::~RemarkWnd() {
    // The listeners capture this, so they go before the window is closed.
    m_events.RemoveAll();
    if (m_pWnd && m_pWnd->IsAlive()) m_pWnd->Close();
}

void RemarkWnd::Create() {
    if (m_pWnd) return;
    m_pWnd = shellui::CreateLayoutWindow(kLayout);
    if (!m_pWnd) return;
    ui::Window* w = m_pWnd.get();
    m_pNickName = Find(w, "NickName");
    m_pRemarkName = Find(w, "RemarkName");
    m_pBtnOK = Find(w, "BtnOK");
    m_events.OnClick(m_pBtnOK.get(), [this] { OnOK(); });
    m_events.OnClick(w, "BtnCancel", [this] { OnCancel(); });
    m_events.OnClick(w, "RemarkWndClose", [this] { OnCancel(); });
    m_events.On(m_pRemarkName.get(), ui::EVT_EDIT_KEY, [this](ui::Data* d) {
        uint32_t key = 0;
        if (d && d->GetU32("nKey", key) && key == ui::KEY_RETURN) OnOK();
    });
    m_events.On(m_pRemarkName.get(), ui::EVT_EDIT_CHANGE, [this](ui::Data*) { OnTextChanged(); });
    // Drops the element references along with the window; the handlers test them for null before
    // use.
    m_events.On(w, ui::EVT_DESTROYED, [this](ui::Data*) {
        m_pNickName = m_pRemarkName = m_pBtnOK = nullptr;
    });
    if (auto* edit = dynamic_cast<ui::Edit*>(m_pRemarkName.get())) {
        edit->SetLimit(kRemarkLimit, "utf8");
        shellui::FocusOnShow(w, edit);
    }
    m_pHead = Shell::CreateControl<IZRRoundHead>(Find(w, "HeadImage"), CZRRoundHead::kClassName, "RoundHead");
    if (m_pHead) m_pHead->SetMaskFile(u"theme:MainPanel\\round_corner_mask.hvt");
}

CZRStringW RemarkWnd::DoModal(ui::Window* owner, uint64_t account, bool* cancelled) {
    if (account == 0) return CZRStringW(static_cast<int32_t>(E_INVALIDARG));
    // A window that cannot be made is a cancel: nothing is set.
    m_bCancelled = true;
    m_strResult.Empty();
    Create();
    if (m_pWnd) {
        tagYloUserInfo info;
        if (g_pYloEngine) g_pYloEngine->GetUserInfo(account, &info);
        if (m_pHead) {
            CZRStringW head = ResolveHeadImage(info.strHeadPath.c_str(), info.wFace, false);
            m_pHead->SetPictureFile(head.c_str());
        }
        // A contact without a nickname is shown by account number.
        CZRStringW nick = info.strNick.IsEmpty()
                              ? CZRStringW(ZRFormat(u"%I64u", static_cast<unsigned long long>(account)))
                              : info.strNick;
        if (info.strRemark.IsEmpty()) {
            if (m_pNickName) m_pNickName->SetText(nick.Str());
        } else {
            // Shows both names, as in "Bob(Robert)", and preselects the remark below so that
            // typing replaces it.
            if (m_pNickName) m_pNickName->SetText((info.strRemark + u"(" + nick + u")").Str());
            if (auto* edit = dynamic_cast<ui::Edit*>(m_pRemarkName.get())) {
                edit->SetText(info.strRemark.Str());
                edit->SetSelection(0, -1);
            }
        }
        // Sets the OK button for the initial text, before any edit event has come.
        OnTextChanged();
        // The close button reports a cancel; so does a window closed otherwise.
        m_bCancelled = true;
        shellui::RunModal(m_pWnd, owner, m_events);
    }
    if (cancelled) *cancelled = m_bCancelled;
    return m_strResult;
}

void RemarkWnd::Finish() {
    ui::Ref<ui::Window> w = m_pWnd;
    // Detached before the loop ends, so no further click or key can change the stored result.
    m_events.RemoveAll();
    if (w) w->EndModal(m_bCancelled ? ui::IDCANCEL : ui::IDOK);
}

void RemarkWnd::OnOK() {
    // Only spaces cannot be confirmed (the button is off then, Enter too).
    if (m_pBtnOK && !m_pBtnOK->enabled()) return;
    m_strResult = m_pRemarkName ? CZRStringW(m_pRemarkName->text()) : CZRStringW();
    m_bCancelled = false;
    Finish();
}

void RemarkWnd::OnCancel() {
    m_strResult.Empty();
    m_bCancelled = true;
    Finish();
}

void RemarkWnd::OnTextChanged() {
    if (!m_pBtnOK || !m_pRemarkName) return;
    const std::u16string& t = m_pRemarkName->text();
    // An empty text is allowed and returns an empty remark that is not a cancel. "  " turns the
    // button off, " a" leaves it on.
    bool ok = t.empty() || t.find_first_not_of(u' ') != std::u16string::npos;
    m_pBtnOK->Enable(ok);
}
