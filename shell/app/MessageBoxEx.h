#pragma once
// CMessageBoxEx: the program's own modal message box, built from
// "platformlyml:MsgBoxEx.xml|MsgBoxEx". It takes the MessageBox type flags
// (buttons in the low 4 bits, the icon in the next 4, the default button in
// the next 4), turns web addresses in its text into links, can show a check
// button or a link in its bottom-left corner, grows with its text and returns
// the pressed button's id (2 when it was closed otherwise).
#include <cstdint>
#include <string>

#include "platform/ui/data.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"
#include "shell/app/ShellUi.h"

// MessageBox type flags and results.
enum : uint32_t {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_USERBUTTONS = 0x9,
    MB_ICONERROR = 0x10,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON1 = 0x000,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7, IDUSER1 = 13, IDUSER2 = 14, IDUSER3 = 15 };

// Event the box raises for a link of its text with a label of the caller's.
constexpr uint32_t kMsgBoxEvtLink = 102;
// Event the box raises for its bottom-left link.
constexpr uint32_t kMsgBoxEvtBottomLink = 101;

class CMessageBoxEx {
public:
    static constexpr const char16_t* kFriendlyName = u"CMessageBoxEx Object";
    static constexpr const char* kLayout = "platformlyml:MsgBoxEx.xml|MsgBoxEx";
    static constexpr const char16_t* kLinkLabel = u"__MsgboxExTextLink";
    // Rows the sizing treats as many (the kept maxRows is not used for it).
    static constexpr int kRowLimit = 8;
    // The text's frame: margins left and right of the icon and the text, the
    // icon's side, the gap between icon and text, and the room left below
    // the text for the buttons.
    static constexpr int kSideMargin = 20, kIconSize = 32, kIconGap = 12, kButtonRoom = 60;

    CMessageBoxEx() = default;
    ~CMessageBoxEx();
    CMessageBoxEx(const CMessageBoxEx&) = delete;
    CMessageBoxEx& operator=(const CMessageBoxEx&) = delete;

    // ---- properties (also the layout attributes of the same names) ----
    std::u16string text, checkButtonText, bottomLeftLink;
    std::u16string buttonText[3];
    std::string warningFile, errorFile, inforFile;
    uint32_t type = 0;
    uint32_t bottomLeftType = 0;  // 0 nothing, 1 check button, 2 link
    bool userDefinedLink = false;
    bool enableEscClose = false;
    int smallW = 355, smallH = 176, largeW = 355, largeH = 230;
    int rowOffset = 16;
    int maxRows = 8;

    // Reads the 17 attribute names a data object holds (null: nothing).
    void ApplyAttributes(const ui::Data* data);
    // Builds the window; false when the layout cannot be built.
    bool Create(const std::u16string& caption);
    // Shows the box modally over owner (may be null) and returns the result;
    // with a check button and outData a data object with "bCheckButtonRetVal".
    int ShowModal(ui::Window* owner, ui::Ref<ui::Data>* outData = nullptr);

    ui::Window* window() const { return wnd_.get(); }
    int result() const { return result_; }
    bool checked() const { return checked_; }

    // The text as the box shows it: escaped for the markup, each address that
    // starts with a link prefix at a word start turned into one link.
    static std::u16string MakeLinkedText(const std::u16string& text);
    // The box's height for a number of text rows.
    int HeightForRows(int rows) const;

private:
    void Layout();
    void SetupButtons();
    void OnButton(ui::Element* button);

    ui::Ref<ui::Window> wnd_;
    shellui::Listeners events_;
    ui::Ref<ui::MessageListener> keys_;
    int result_ = IDCANCEL;
    bool checked_ = false;
};

// One box per call, released after it closed. parent: the owner window (may
// be null). data: attributes for the box ("buttonText_1", ...).
int ShowMessageBoxEx(ui::Window* parent, const std::u16string& text, const std::u16string& caption, uint32_t type,
                     const ui::Data* data = nullptr, ui::Ref<ui::Data>* outData = nullptr);

// Boxes shown while nobody can answer them (the program's screenshot
// check): off writes their text on stderr and answers IDCANCEL at once.
void SetMessageBoxesInteractive(bool on);

// The windows' message boxes: texts as given (callers load string keys).
int MessageBoxStr(ui::Window* owner, const std::u16string& text, const std::u16string& caption, uint32_t type);
int MessageBoxWithData(ui::Window* owner, const std::u16string& text, const std::u16string& caption, uint32_t type,
                       const ui::Data* data, ui::Ref<ui::Data>* outData = nullptr);
// The same with string-bundle keys for text and caption.
int MessageBoxKey(ui::Window* owner, const char* textKey, const char* captionKey, uint32_t type);
// As MessageBoxKey; while the box is shown, shown holds its window, so that
// the caller can close it from outside (the call then returns IDCANCEL).
int MessageBoxKeyHeld(ui::Window* owner, const char* textKey, const char* captionKey, uint32_t type,
                      ui::Ref<ui::Window>& shown);
