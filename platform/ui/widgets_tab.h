#pragma once
// Tabs: tab buttons and the tab control that switches pages.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/element.h"
#include "platform/ui/widgets_button.h"

namespace ui {

class TabCtrl;
class TabButton : public Button {
public:
    TabButton() : Button("tabbutton") {}
    void SetDotImage(const std::string& path) {
        dot_ = path;
        Invalidate();
    }
    const std::string& dotImage() const { return dot_; }
    void Paint(gfx::Canvas& c) override;

protected:
    void OnClick() override;
    std::string dot_;
};

// Tab buttons (children at any depth) switch pages in a container. Pages
// are made by the page factory on first selection. Event 865 ("pTabButton").
class TabCtrl : public Element {
public:
    TabCtrl() : Element("tabctrl") {}
    using PageFactory = std::function<bool(TabCtrl*, const std::string& pageName, Element* page)>;
    void SetPageContainer(Element* container) { container_ = container; }
    void SetPageFactory(PageFactory f) { factory_ = std::move(f); }
    bool SelectTab(TabButton* b, bool notify);
    bool SelectTab(const std::string& name, bool notify) { return SelectTab(dynamic_cast<TabButton*>(FindChild(name)), notify); }
    TabButton* current() const { return current_; }
    Element* PageOf(const std::string& name) const;
    std::vector<TabButton*> Tabs() const;

private:
    Element* container_ = nullptr;
    PageFactory factory_;
    TabButton* current_ = nullptr;
};

}  // namespace ui
