/*
 * Runs a modal dialog around a picture download. DoModal starts the download, builds the window
 * and stays in the modal loop; meanwhile the completion callback stores the session text and swaps
 * the picture, and the buttons set the result and end the loop. Release runs after the loop, on
 * the window's destruction and in the destructor, so it must bear being repeated.
 */
#include "shell/app/ValidateWnd.h"

#include "platform/ui/widgets.h"
#include "shell/app/MessageBoxEx.h"

using shellui::Find;

ValidateWnd::~ValidateWnd() {
    Release();
    if (m_pWnd && m_pWnd->IsAlive()) m_pWnd->Close();
}

void ValidateWnd::Release() {
    // The sink goes first, so the cancel has nobody here to report to.
    m_download.SetUIInterface(nullptr);
    m_download.CancelDownload();
    m_events.RemoveAll();
    m_pCode = m_pImage = nullptr;
}

void ValidateWnd::StartDownload() {
    m_download.SetUIInterface(this);
    m_download.SetEventMask(kZRHttpEventComplete);
    // A validate picture is a small image: a larger or slower one is not shown.
    m_download.SetMaxBytes(512 * 1024);
    m_download.SetTimeLimit(30000);
    m_download.Download(m_strUrl.c_str(), nullptr, nullptr, 0);
}

void ValidateWnd::Create() {
    // Closed is the standing result; only OnSure with a code typed leaves 0, so a window destroyed
    // in another way counts as closed.
    m_nResultType = 1;
    if (m_pWnd) return;
    m_pWnd = shellui::CreateLayoutWindow(kLayout);
    if (!m_pWnd) return;
    ui::Window* w = m_pWnd.get();
    m_pCode = Find(w, "ValidateCode");
    m_pImage = Find(w, "ValidateImage");
    // The placeholder picture of the layout stays until the downloaded one comes.
    m_events.OnClick(w, "ViewlgnLoc", [] { shellui::OpenUrlKey("Validate_ViewLocation"); });
    m_events.OnClick(w, "SetPwdProt", [] { shellui::OpenUrlKey("Validate_SetPwdProt"); });
    m_events.OnClick(w, "NextImage", [this] {
        // The same address is asked again; a transfer still under way is dropped first.
        m_download.CancelDownload();
        StartDownload();
    });
    m_events.OnClick(w, "BtnSure", [this] { OnSure(); });
    m_events.OnClick(w, "ValidateWndClose", [this] { OnClose(); });
    m_events.On(w, ui::EVT_DESTROYED, [this](ui::Data*) { Release(); });
    if (m_pCode) shellui::FocusOnShow(w, m_pCode.get());
}

int32_t ValidateWnd::DoModal(ui::Window* owner, int, const std::u16string& url, ui::Data* bag) {
    if (!bag) return E_FAIL;
    m_strUrl = url;
    StartDownload();
    Create();
    shellui::RunModal(m_pWnd, owner, m_events);
    Release();
    // Release let the elements go but not these strings, so they can still be handed over.
    bag->SetText("ValidateCode", m_strCode);
    bag->SetText("Session", m_strSession);
    bag->SetI32("ResultType", m_nResultType);
    return 0;
}

void ValidateWnd::OnDownloadComplete(CZRHttpDownload* download, uint32_t error) {
    if (error != kZRHttpOK || !download) return;
    int64_t t = 0;
    if (SUCCEEDED(download->GetLastModifyTime(&t))) m_nLastModified = t;
    CZRStringW session;
    // Comes from the same response as the picture, since the code is returned together with it.
    if (SUCCEEDED(download->QueryInfo(kSessionHeader, &session, 1))) m_strSession = session.Str();
    CZRStringW file;
    if (m_pImage && SUCCEEDED(download->GetDownloadedFilePath(&file))) {
        // A new picture may come under the same temporary name.
        gfx::ImageCache::Clear();
        m_pImage->SetImage(file.ToUtf8());
    }
}

void ValidateWnd::OnSure() {
    m_nResultType = 0;
    // Copied now because the field is gone by the time DoModal fills the bag.
    m_strCode = m_pCode ? m_pCode->text() : std::u16string();
    if (m_strCode.empty()) {
        MessageBoxKey(m_pWnd.get(), "ValidateEmpotyTip", "MsgBox_Tip", MB_ICONERROR);
        // The window stays; a close afterwards still reports it closed.
        m_nResultType = 1;
        if (m_pCode && m_pWnd) m_pWnd->SetFocusElement(m_pCode.get());
        return;
    }
    // Unbound before the loop ends, so a further click finds no handler.
    m_events.RemoveAll();
    m_pWnd->EndModal(ui::IDOK);
}

void ValidateWnd::OnClose() {
    m_nResultType = 1;
    m_events.RemoveAll();
    m_pWnd->EndModal(ui::IDCANCEL);
}
