#pragma once
// The settings window "BsSettingWnd": start with the session and auto-login
// check boxes, links to feedback, help and the About box, and the switch-user
// and quit buttons. Made on first showing and kept until it is closed by
// "SettingSure" (applies), "SetwndClose" or its close event (applies nothing).
#include <functional>
#include <string>

#include "platform/ui/element.h"
#include "platform/ui/window.h"

class CSettingsWnd {
public:
    struct Actions {
        std::function<void(bool on)> setAutoRun;    // default: ShellSettings::SetAutoRun
        std::function<void(bool on)> setAutoLogin;  // the saved-account side (required to apply)
        std::function<void()> switchUser, exitApp, about;
        std::function<void()> feedback;             // default: ShellSettings::OpenFeedbackPage(version)
        std::function<void()> help;                 // default: ShellSettings::OpenHelpPage
        std::function<void()> closed;               // after the window is gone
        std::u16string version;                     // for the feedback page
    };

    static constexpr const char* kLayout = "platformlyml:Camvale.xml|BsSettingWnd";

    explicit CSettingsWnd(Actions actions);
    ~CSettingsWnd();
    CSettingsWnd(const CSettingsWnd&) = delete;
    CSettingsWnd& operator=(const CSettingsWnd&) = delete;

    // Makes the window on first use ("AutoStart" from the autostart entry,
    // "AutoLogin" from autoLogin), sets the title and shows it over owner.
    // False when the layout cannot be built.
    bool ShowSettingsWindow(ui::Window* owner, bool autoLogin);
    // Applies the two check boxes, then closes.
    void ApplySettings();
    // Closes without applying.
    void CloseSettingsWindow();
    bool IsOpen() const { return wnd_ != nullptr; }
    ui::Window* window() const { return wnd_.get(); }

private:
    void Bind(const char* name, std::function<void()> fn);
    bool Checked(const char* name) const;

    Actions actions_;
    ui::Ref<ui::Window> wnd_;
    std::vector<std::pair<ui::Ref<ui::Element>, ui::Ref<ui::EventListener>>> listeners_;
};
