/*
 * Switches pages when a tab button is clicked. The button finds the tab control above it and calls
 * SelectTab, which marks the button, shows the page of the same name in the container and hides
 * the others, making the page on first use.
 */
#include "platform/ui/widgets_tab.h"

namespace ui {

void TabButton::OnClick() {
    for (Element* p = parent_; p; p = p->parent())
        if (auto* t = dynamic_cast<TabCtrl*>(p)) {
            t->SelectTab(this, true);
            return;
        }
    // Outside a tab control the button acts as a plain one.
    FireEvent(EVT_CLICK);
}

void TabButton::Paint(gfx::Canvas& c) {
    Button::Paint(c);
    if (state_ == 3) c.FillRoundRect(gfx::Rect::XYWH(rect_.l + rect_.w() / 2 - 12, rect_.b - 3, 24, 3), 1, 0xFF2F80ED);
    if (auto img = LoadImage(dot_)) {
        int s = 8;
        c.DrawBitmap(gfx::Rect::XYWH(rect_.r - s - 6, rect_.t + 6, s, s), img->first());
    }
}

std::vector<TabButton*> TabCtrl::Tabs() const {
    std::vector<TabButton*> out;
    std::function<void(const Element*)> walk = [&](const Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            if (auto* b = dynamic_cast<TabButton*>(e->ChildAt(i))) out.push_back(b);
            walk(e->ChildAt(i));
        }
    };
    walk(this);
    return out;
}

Element* TabCtrl::PageOf(const std::string& name) const {
    if (!container_) return nullptr;
    for (size_t i = 0; i < container_->ChildCount(); ++i)
        if (container_->ChildAt(i)->name() == name) return container_->ChildAt(i);
    return nullptr;
}

bool TabCtrl::SelectTab(TabButton* b, bool notify) {
    if (!b) return false;
    // The factory and the listeners run outside code that could release this control, so a
    // reference is held until the end.
    Ref<Element> keep(this);
    // State 3 is the selected look, which Paint underlines.
    for (auto* t : Tabs()) t->SetState(t == b ? 3 : 0);
    current_ = b;
    if (container_) {
        Element* page = PageOf(b->name());
        if (!page) {
            page = container_->CreateChild("frame", b->name());
            int32_t type;
            // Set before the factory runs, so the factory can read it from the page.
            if (b->attributes() && b->attributes()->GetI32("nListType", type)) page->EnsureData()->SetI32("nListType", type);
            if (factory_) factory_(this, b->name(), page);
        }
        for (size_t i = 0; i < container_->ChildCount(); ++i) container_->ChildAt(i)->Show(container_->ChildAt(i) == page);
    }
    if (notify) {
        Ref<Data> d = Data::Create();
        d->SetObject("pTabButton", Ref<RefCounted>(b));
        FireEvent(EVT_TAB_CHANGED, d.get());
    }
    return true;
}

}  // namespace ui
