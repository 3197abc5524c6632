#pragma once
// Static text with link and bold markup.
#include <string>
#include <vector>

#include "platform/ui/element.h"

namespace ui {

// Static text with markup: <link label=".." config="style">text</link>,
// <b>..</b>, <br/>; entities as XML. Link clicks raise 704 with
// "strLabel" and "strText".
class RichText : public Element {
public:
    RichText() : Element("richtext") { wrap_ = true; }
    void SetText(const std::u16string& markup) override;
    // Style of the plain text runs.
    void SetTextConfig(const std::string& style);
    int RowCount() override;
    void Paint(gfx::Canvas& c) override;
    intptr_t HandleMessage(Message& m) override;
    gfx::Size ContentSize() override;
    struct Run {
        std::u16string text;
        bool link = false, bold = false, br = false;
        std::string label, config;
    };
    const std::vector<Run>& runs() const { return runs_; }
    // Plain text without markup.
    std::u16string PlainText() const;

private:
    struct Placed {
        size_t run;
        std::u16string text;
        gfx::Rect box;
    };
    void Flow(int width, std::vector<Placed>* out, int* rows);
    gfx::FontSpec RunFont(const Run& r) const;
    gfx::Color RunColor(const Run& r) const;
    std::vector<Run> runs_;
    std::vector<Placed> placed_;
    int hoverRun_ = -1;
};

}  // namespace ui
