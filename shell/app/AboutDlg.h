#pragma once
// CAFAboutDlg: the About box (version text and a link to the web site), made
// once and brought to the front when shown again. ExitAppWnd: asks what
// closing the main window does (quit, or stay in the notification area)
// with a check box that stops the question.
#include <cstdint>

#include "platform/ui/window.h"
#include "shell/app/ShellUi.h"

class CAFAboutDlg {
public:
    static constexpr const char* kLayout = "platformlyml:Camvale.xml|AboutDlg";

    CAFAboutDlg() = default;
    ~CAFAboutDlg();
    CAFAboutDlg(const CAFAboutDlg&) = delete;
    CAFAboutDlg& operator=(const CAFAboutDlg&) = delete;

    // 1 when shown; owner null: over the active window.
    int Show(ui::Window* owner);
    void Close();
    ui::Window* window() const { return m_pDlg.get(); }
    // The version text the box shows.
    static std::u16string VersionText();

private:
    void Release();

    ui::Ref<ui::Window> m_pDlg;
    ui::Ref<ui::Element> m_pVersionInfo;
    shellui::Listeners m_events;
    ui::Ref<ui::EventListener> m_gone;
};

class ExitAppWnd {
public:
    static constexpr const char* kLayout = "platformlyml:Camvale.xml|ExitAppWnd";
    enum : int { kNone = 0, kMinimize = 1, kQuit = 2 };

    // Preset choice: quit when set, else minimise.
    void SetExitPreset(bool exit) { m_bPresetExit = exit; }
    // Runs the window modally over owner; writes the choice and the no-remind
    // flag to the pointers given. 0, or E_FAIL when the window cannot be built.
    int32_t DoModal(ui::Window* owner, int* exitType, int* noRemind);
    ui::Window* window() const { return m_pWnd.get(); }

private:
    void OnOK();

    ui::Ref<ui::Window> m_pWnd;
    shellui::Listeners m_events;
    bool m_bPresetExit = false;
    int m_nExitType = kNone;
    int m_nNoRemind = 0;
};
