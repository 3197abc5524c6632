/*
 * Runs two windows built from layouts: a modeless About box kept in m_pDlg, and a modal exit
 * question. Show raises the box if it exists and builds it otherwise; its destroyed event leads to
 * Release, so a later Show builds a new one. The exit question's button handlers store the answer
 * in members and end the modal loop, after which DoModal copies the answer out.
 */
#include "shell/app/AboutDlg.h"

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrlog.h"
#include "platform/ui/widgets.h"
#include "shell/app/VersionInfo.h"

using shellui::Find;

namespace {

ui::Window* ActiveWindow() {
    for (ui::Window* w : ui::Window::AllWindows())
        if (w->IsWindowShown() && w->kind() != "tooltip") return w;
    return nullptr;
}

}  // namespace

// ---- CAFAboutDlg ----

CAFAboutDlg::~CAFAboutDlg() {
    // The local reference outlives Release, which clears m_pDlg. Releasing first also takes the
    // destroy listener off, so closing the window cannot call back into an object being destroyed.
    ui::Ref<ui::Window> w = m_pDlg;
    Release();
    if (w && w->IsAlive()) w->Close();
}

std::u16string CAFAboutDlg::VersionText() {
    tagVersionInfo vi;
    GetVersionInfo(vi);
    return vi.strVersionText.Str();
}

void CAFAboutDlg::Release() {
    m_events.RemoveAll();
    // The listener comes off while m_pDlg still names its window; a second call finds null
    // pointers and does nothing more.
    if (m_pDlg && m_gone) m_pDlg->RemoveEventListener(m_gone.get());
    m_gone = nullptr;
    m_pVersionInfo = nullptr;
    m_pDlg = nullptr;
}

int CAFAboutDlg::Show(ui::Window* owner) {
    if (m_pDlg) {
        m_pDlg->ShowWindow(true);
        m_pDlg->BringToFront();
        return 1;
    }
    m_pDlg = shellui::CreateLayoutWindow(kLayout);
    if (!m_pDlg) {
        ZRAssert("false", ".\\AboutDlg", 30);
        return 0;
    }
    m_pVersionInfo = Find(m_pDlg.get(), "VersionInfo");
    m_gone = ui::MakeEventListener([this](uint32_t, ui::Element* e, ui::Data*) {
        if (e == m_pDlg.get()) Release();
    });
    m_pDlg->AddEventListener(ui::EVT_DESTROYED, m_gone);
    m_events.OnClick(m_pDlg.get(), "btnOK", [this] { Close(); });
    m_events.OnClick(m_pDlg.get(), "AboutDlgClose", [this] { Close(); });
    m_events.OnClick(m_pDlg.get(), "YloWebsite", [] { shellui::OpenUrl(shellui::Str("YloWebsite")); });
    if (m_pVersionInfo) m_pVersionInfo->SetText(VersionText());
    else ZRAssert("m_pVersionInfo", ".\\AboutDlg", 81);
    // This can still be null when no window but tooltips is shown; the box then has no owner.
    if (!owner) owner = ActiveWindow();
    m_pDlg->SetOwner(owner);
    shellui::CenterOver(m_pDlg.get(), owner);
    m_pDlg->ShowWindow(true);
    m_pDlg->BringToFront();
    return 1;
}

void CAFAboutDlg::Close() {
    if (!m_pDlg) {
        ZRAssert("m_pDlg", ".\\AboutDlg", 63);
        return;
    }
    // As a system close: the window goes, its destroy event releases the rest.
    ui::Ref<ui::Window> w = m_pDlg;
    // The destroy event may clear m_pDlg during SendMessage, so w keeps the window for the IsAlive
    // test. Close is called directly only if the message left it alive.
    ui::Message m;
    m.id = ui::MSG_SYSCOMMAND;
    m.param = ui::SC_CLOSE;
    w->SendMessage(m);
    if (w->IsAlive()) w->Close();
}

// ---- ExitAppWnd ----

int32_t ExitAppWnd::DoModal(ui::Window* owner, int* exitType, int* noRemind) {
    m_nExitType = kNone;
    m_nNoRemind = 0;
    m_pWnd = shellui::CreateLayoutWindow(kLayout);
    if (!m_pWnd) {
        ZRAssert("false", ".\\ExitAppWnd", 70);
        return E_FAIL;
    }
    m_events.OnClick(m_pWnd.get(), "ExitwndClose", [this] { m_pWnd->EndModal(ui::IDCANCEL); });
    m_events.OnClick(m_pWnd.get(), "Btn_OK", [this] { OnOK(); });
    m_events.OnClick(m_pWnd.get(), "Btn_Cancel", [this] {
        m_nExitType = kNone;
        m_pWnd->EndModal(ui::IDCANCEL);
    });
    if (auto* group = Find<ui::RadioGroup>(m_pWnd.get(), "ExitType"))
        group->Select(m_bPresetExit ? "ExitApp" : "Minsize_NoExit");
    shellui::RunModal(m_pWnd, owner, m_events);
    // Only OnOK reads the check box, so a cancelled run reports kNone and 0 while DoModal still
    // returns 0.
    if (exitType) *exitType = m_nExitType;
    if (noRemind) *noRemind = m_nNoRemind;
    return 0;
}

void ExitAppWnd::OnOK() {
    if (auto* group = Find<ui::RadioGroup>(m_pWnd.get(), "ExitType")) {
        std::string v = group->SelectedValue();
        if (v == "ExitApp") m_nExitType = kQuit;
        else if (v == "Minsize_NoExit") m_nExitType = kMinimize;
    }
    auto* check = Find<ui::CheckButton>(m_pWnd.get(), "NoRemind");
    m_nNoRemind = check && check->checked() ? 1 : 0;
    m_pWnd->EndModal(ui::IDOK);
}
