/*
 * Runs the account removal question as a modal window: DoModal builds the layout, wires the
 * buttons, preselects the lighter choice and stays in RunModal until a click handler ends it. The
 * answer travels through m_nResult, which the handlers set before EndModal and DoModal reads
 * afterwards.
 */
#include "shell/app/DelAccountWnd.h"

#include "platform/ui/widgets.h"

using shellui::Find;

CDelAccountWndLogic::~CDelAccountWndLogic() {
    m_events.RemoveAll();
    if (m_pWnd && m_pWnd->IsAlive()) m_pWnd->Close();
}

int32_t CDelAccountWndLogic::DoModal(ui::Window* owner, int* result) {
    m_nResult = kCancelled;
    m_pWnd = shellui::CreateLayoutWindow(kLayout);
    if (!m_pWnd) return E_FAIL;
    m_pGroup = Find<ui::RadioGroup>(m_pWnd.get(), "RBGroupDelAccount");
    m_events.On(m_pWnd.get(), ui::EVT_DESTROYED, [this](ui::Data*) { m_pGroup = nullptr; });
    m_events.OnClick(m_pWnd.get(), "Btn_OK", [this] { OnOK(); });
    m_events.OnClick(m_pWnd.get(), "Btn_Cancel", [this] { OnCancel(); });
    m_events.OnClick(m_pWnd.get(), "DelAccountWndClose", [this] { OnCancel(); });
    if (auto* g = dynamic_cast<ui::RadioGroup*>(m_pGroup.get())) g->Select("RBDelAccount");
    shellui::RunModal(m_pWnd, owner, m_events);
    m_pGroup = nullptr;
    if (result) *result = m_nResult;
    return 0;
}

// If neither known radio button is selected, m_nResult keeps the kCancelled that DoModal stored,
// so the caller gets 0 although the window ends with IDOK.
void CDelAccountWndLogic::OnOK() {
    if (auto* g = dynamic_cast<ui::RadioGroup*>(m_pGroup.get())) {
        std::string name = g->SelectedName();
        if (name == "RBDelAccount") m_nResult = kDeleteLogin;
        else if (name == "RBDelAccountAllMsg") m_nResult = kDeleteAll;
    }
    m_pWnd->EndModal(ui::IDOK);
}

void CDelAccountWndLogic::OnCancel() {
    m_nResult = kCancelled;
    m_pWnd->EndModal(ui::IDCANCEL);
}
