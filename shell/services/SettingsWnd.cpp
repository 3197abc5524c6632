/*
 * Shows one settings window at a time and passes its clicks to functions supplied by the owner.
 * The window and its listeners are made together on first showing and dropped together in
 * CloseSettingsWindow, which every way of closing goes through. The check boxes take effect only
 * through ApplySettings.
 */
#include "shell/services/SettingsWnd.h"

#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/UtilMisc.h"

CSettingsWnd::CSettingsWnd(Actions actions) : actions_(std::move(actions)) {
    // Defaults fill in what the owner left empty; the other actions may stay empty and are tested
    // at use.
    if (!actions_.setAutoRun) actions_.setAutoRun = [](bool on) { ShellSettings::SetAutoRun(on); };
    if (!actions_.feedback) {
        actions_.feedback = [this] { ShellSettings::OpenFeedbackPage(actions_.version.c_str()); };
    }
    if (!actions_.help) actions_.help = [] { ShellSettings::OpenHelpPage(); };
}

CSettingsWnd::~CSettingsWnd() {
    actions_.closed = nullptr;  // no call back into a dying owner
    CloseSettingsWindow();
}

void CSettingsWnd::Bind(const char* name, std::function<void()> fn) {
    ui::Element* e = wnd_->FindChild(name);
    if (!e) return;
    auto l = ui::MakeEventListener([fn = std::move(fn)](uint32_t, ui::Element*, ui::Data*) { fn(); });
    e->AddEventListener(ui::EVT_CLICK, l);
    listeners_.emplace_back(ui::Ref<ui::Element>(e), l);
}

// A missing element or one that is no check button reads as false, and ApplySettings would then
// pass false on.
bool CSettingsWnd::Checked(const char* name) const {
    auto* c = wnd_ ? dynamic_cast<ui::CheckButton*>(wnd_->FindChild(name)) : nullptr;
    return c && c->checked();
}

bool CSettingsWnd::ShowSettingsWindow(ui::Window* owner, bool autoLogin) {
    // While the window is open the boxes keep the user's choices, so autoLogin counts only when it
    // is built.
    if (!wnd_) {
        ui::Ref<ui::Element> e = ui::CreateFromLayout(kLayout);
        auto* w = dynamic_cast<ui::Window*>(e.get());
        if (!w) return false;
        wnd_ = ui::Ref<ui::Window>(w);
        if (auto* c = dynamic_cast<ui::CheckButton*>(wnd_->FindChild("AutoStart")))
            c->SetChecked(ShellSettings::IsAutoRunOn());
        if (auto* c = dynamic_cast<ui::CheckButton*>(wnd_->FindChild("AutoLogin"))) c->SetChecked(autoLogin);
        auto call = [](const std::function<void()>& f) {
            // Refers to the member of actions_ itself, which outlives the listeners, so an action
            // is looked up at the click and an empty one does nothing.
            return [&f] {
                if (f) f();
            };
        };
        Bind("SwhUser", call(actions_.switchUser));
        Bind("ExitApp", call(actions_.exitApp));
        Bind("FeedBkPlm", call(actions_.feedback));
        Bind("UseHelp", call(actions_.help));
        Bind("About", call(actions_.about));
        Bind("SetwndClose", [this] { CloseSettingsWindow(); });
        Bind("SettingSure", [this] { ApplySettings(); });
        auto onClose = ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data* d) {
            if (d) d->SetBool("bCancelClose", true);  // closed here, listeners first
            CloseSettingsWindow();
        });
        wnd_->AddEventListener(ui::EVT_CLOSE, onClose);
        listeners_.emplace_back(ui::Ref<ui::Element>(wnd_.get()), onClose);
    }
    wnd_->SetTitle(LoadPlatformString(u"YloVideo_BsSettingTitle"));
    if (owner) wnd_->SetOwner(owner);
    wnd_->CenterOnScreen();
    wnd_->ShowWindow(true);
    wnd_->BringToFront();
    return true;
}

void CSettingsWnd::ApplySettings() {
    if (!wnd_) return;
    // Both boxes are read before an action runs, since an action might close the window.
    bool autoRun = Checked("AutoStart"), autoLogin = Checked("AutoLogin");
    if (actions_.setAutoRun) actions_.setAutoRun(autoRun);
    if (actions_.setAutoLogin) actions_.setAutoLogin(autoLogin);
    CloseSettingsWindow();
}

void CSettingsWnd::CloseSettingsWindow() {
    if (!wnd_) return;
    // Moved out first, so a nested call finds wnd_ null and returns. The listeners go before
    // Close, so its close event does not come back here.
    ui::Ref<ui::Window> w = std::move(wnd_);
    wnd_ = nullptr;
    for (auto& [e, l] : listeners_) e->RemoveEventListener(l.get());
    listeners_.clear();
    w->Close();
    if (actions_.closed) actions_.closed();
}
