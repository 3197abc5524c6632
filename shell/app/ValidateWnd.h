#pragma once
// ValidateWnd: the modal window of a validate code. It downloads the picture
// that came with login result 15, shows it, lets the user ask for another
// picture and type the characters, and hands the code with the session text
// of the picture's response ("getylosession") back in a property bag:
// "ValidateCode", "Session" and "ResultType" (0 confirmed, 1 closed).
#include <cstdint>
#include <string>

#include "platform/baselib/httpdownload.h"
#include "platform/ui/data.h"
#include "platform/ui/window.h"
#include "shell/app/ShellUi.h"

class ValidateWnd : public CZRHttpDownloadSink {
public:
    static constexpr const char* kLayout = "platformlyml:Camvale.xml|ValidateWnd";
    static constexpr const char16_t* kSessionHeader = u"getylosession";

    ValidateWnd() = default;
    ~ValidateWnd() override;
    ValidateWnd(const ValidateWnd&) = delete;
    ValidateWnd& operator=(const ValidateWnd&) = delete;

    // 0, or E_FAIL without a bag.
    int32_t DoModal(ui::Window* owner, int mode, const std::u16string& url, ui::Data* bag);

    // CZRHttpDownloadSink
    void OnDownloadComplete(CZRHttpDownload* download, uint32_t error) override;

    ui::Window* window() const { return m_pWnd.get(); }
    const std::u16string& session() const { return m_strSession; }

private:
    void Create();
    void StartDownload();
    void OnSure();
    void OnClose();
    void Release();

    CZRHttpDownload m_download;
    ui::Ref<ui::Window> m_pWnd;
    ui::Ref<ui::Element> m_pCode, m_pImage;
    shellui::Listeners m_events;
    std::u16string m_strUrl, m_strSession, m_strCode;
    int32_t m_nResultType = 1;
    int64_t m_nLastModified = 0;
};
