/*
 * Builds and runs one row of the contact and call-history lists: a round head, a name and, for a
 * call, a status picture with its time. The constructor makes the child elements, and the setters
 * then fill them, most answering a failure code when their child is missing. Status and time both
 * change what is visible, so each ends in PlaceName, which moves the name to fit. Clicks inside
 * the row become one EVT_ROW event carrying the account and the wanted action; acting on it is
 * left to the receiver.
 */
#include "shell/app/ContactNodeCtrl.h"

#include "platform/baselib/zrlog.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/app/ShellUi.h"

namespace {

struct StatusLook {
    const char* image;
    uint32_t color;
};

// Call status 1..4.
const StatusLook kStatusLooks[] = {
    {"theme:Mainpanel\\call_status_normal.png", 0xFF868584},
    {"theme:Mainpanel\\call_status_missed.png", 0xFFA01E06},
    {"theme:Mainpanel\\call_status_in.png", 0xFF868584},
    {"theme:Mainpanel\\call_status_normal.png", 0xFF868584},
};

// Left edge and width shared by the name, the line and the call details. The head spans 11 to 51,
// which leaves a gap of 11 before 62.
constexpr int kNameX = 62, kNameW = 150;

}  // namespace

CZRContactNodeCtrl::CZRContactNodeCtrl() {
    ui::Element* host = GetUIElement();
    if (!host) return;
    struct Child {
        const char* kind;
        const char* name;
        ui::Element** out;
        int line;
    };
    const Child kids[] = {{"image", "LineImage", &m_pLine, 77},
                          {"text", "NickName", &m_pNick, 79},
                          {"image", "CallStatusImage", &m_pStatusImage, 81},
                          {"text", "CallTime", &m_pCallTime, 83}};
    for (const Child& k : kids) {
        *k.out = host->CreateChild(k.kind, k.name, k.name);
        // A missing child ends the constructor early: the remaining children, the head and the
        // listener are not made, and m_bCreated is not set. The setters therefore test their
        // pointers.
        if (!*k.out) {
            ZRAssert("FALSE", "ContactNodeCtrl", k.line);
            return;
        }
    }
    m_pLine->SetPos(kNameX, 61);
    m_pLine->SetSize(kNameW, 1);
    m_pNick->SetSize(kNameW, 20);
    // Starts from the element's own font so that nothing but the size changes.
    gfx::FontSpec f = m_pNick->font();
    f.size = 13.0f;
    m_pNick->SetFont(f);
    m_pNick->SetTextColor(0xFF1F2329);
    m_pStatusImage->SetPos(kNameX, 37);
    m_pStatusImage->SetSize(14, 14);
    // The picture ends at 62 + 14 = 76, so the time starts 4 further on, at 80. Its width is cut
    // by the same 18, so it ends at 212 like the name.
    m_pCallTime->SetPos(kNameX + 18, 35);
    m_pCallTime->SetSize(kNameW - 18, 18);
    gfx::FontSpec t = m_pCallTime->font();
    t.size = 11.0f;
    m_pCallTime->SetFont(t);
    m_pStatusImage->Hide();
    m_pCallTime->Hide();
    m_pHead = Shell::CreateControl<IZRRoundHead>(host, CZRRoundHead::kClassName, "ContactHead");
    if (m_pHead) {
        m_pHead->SetPos(11, 12);
        m_pHead->SetSize(40, 40);
        m_pHead->SetMaskFile(u"theme:MainPanel\\round_corner_mask.hvt");
    }
    PlaceName();
    // The listener captures this, so it is kept in a member for the destructor to take off the
    // host again.
    m_rowMessages = ui::MakeMessageListener([this](ui::Element* e, ui::Message& m) { return OnRowMessage(e, m); });
    host->AddMessageListener(m_rowMessages);
    m_bCreated = true;
}

// Reads the time's visibility, so it must run after each Show or Hide of m_pCallTime.
void CZRContactNodeCtrl::PlaceName() {
    if (!m_pNick) return;
    // Alone the name sits in the middle; with a call time above it.
    bool withTime = m_pCallTime && m_pCallTime->visible();
    m_pNick->SetPos(kNameX, withTime ? 13 : 21);
}

HRESULT CZRContactNodeCtrl::GetUin(uint64_t* out) {
    if (!out) return 1;
    *out = m_u64Uin;
    return S_OK;
}

HRESULT CZRContactNodeCtrl::SetUin(uint64_t uin) {
    m_u64Uin = uin;
    return S_OK;
}

HRESULT CZRContactNodeCtrl::SetLineImage(const char16_t* path) {
    if (m_pLine) m_pLine->SetImage(path ? ZRUtf16ToUtf8(path) : std::string());
    return S_OK;
}

// Takes the text as it is, even an empty one; null leaves the name unchanged.
HRESULT CZRContactNodeCtrl::SetNickNameText(const char16_t* text) {
    if (text && m_pNick) m_pNick->SetText(std::u16string(text));
    return S_OK;
}

HRESULT CZRContactNodeCtrl::SetNickName(const char16_t* text) {
    if (!m_pNick) return E_FAIL;
    // Without a name the account number is shown. It is read at this moment, so SetUin has to come
    // before.
    if (!text || !*text) m_pNick->SetText(ZRFormat(u"%I64u", static_cast<unsigned long long>(m_u64Uin)));
    else m_pNick->SetText(std::u16string(text));
    return S_OK;
}

HRESULT CZRContactNodeCtrl::SetHeadImage(const char16_t* path) {
    return m_pHead ? m_pHead->SetPictureFile(path) : E_FAIL;
}

HRESULT CZRContactNodeCtrl::GetCallStatus(int32_t* out) {
    if (!out) return E_POINTER;
    *out = m_nCallStatus;
    return S_OK;
}

HRESULT CZRContactNodeCtrl::SetCallStatus(int32_t status) {
    // Kept before any check, so GetCallStatus answers it even when the row cannot show it.
    m_nCallStatus = status;
    if (!m_pStatusImage || !m_pCallTime) return E_FAIL;
    if (status < 1 || status > 4) {
        m_pStatusImage->SetImage("");
        m_pStatusImage->Hide();
        m_pCallTime->Hide();
        PlaceName();
        return 1;
    }
    // The range test above makes the index 0 to 3: status 2, a missed call, takes kStatusLooks[1],
    // the red look.
    const StatusLook& look = kStatusLooks[status - 1];
    m_pStatusImage->SetImage(look.image);
    m_pCallTime->SetTextColor(look.color);
    m_pStatusImage->Show();
    m_pCallTime->Show();
    PlaceName();
    return S_OK;
}

HRESULT CZRContactNodeCtrl::GetCallTime(uint64_t* out) {
    if (!out) return E_POINTER;
    *out = m_u64CallTime;
    return S_OK;
}

// Picks the day's wording by comparing calendar fields, not elapsed hours: a call at 23:59 is
// "yesterday" two minutes later. The day after the call serves the cases where the month or the
// year has changed in between.
CZRStringW CZRContactNodeCtrl::FormatCallTime(int64_t time, const CZRTime& now) {
    const CZRTime t(time);
    const CZRTime next = t + CZRTimeSpan(1, 0, 0, 0);
    const bool sameYear = t.GetYear() == now.GetYear();
    const bool sameMonth = sameYear && t.GetMonth() == now.GetMonth();
    const bool sameDate = next.GetYear() == now.GetYear() && next.GetMonth() == now.GetMonth() &&
                          next.GetDay() == now.GetDay();
    // The bundle's formats: "Today %H:%M", "%b %#d" and so on.
    auto format = [&t](const char* key) { return t.Format(shellui::Str(key).c_str()); };
    if (sameMonth && t.GetDay() == now.GetDay()) return format("CallTime_Today");
    bool yesterday = false;
    if (sameMonth) yesterday = t.GetDay() + 1 == now.GetDay();
    else if (sameYear) yesterday = next.GetMonth() == now.GetMonth() && now.GetDay() == 1;
    else yesterday = sameDate;
    if (yesterday) return format("CallTime_Yesterday");
    return format(sameYear ? "CallTime_ThisYear" : "CallTime_OtherYear");
}

HRESULT CZRContactNodeCtrl::SetCallTime(uint64_t seconds) {
    if (!m_pCallTime) return E_FAIL;
    // The cast also catches values above the signed range, which turn negative. They hide the time
    // like 0 does, and m_u64CallTime keeps its former value.
    if (static_cast<int64_t>(seconds) <= 0) {
        m_pCallTime->SetText(u"");
        m_pCallTime->Hide();
        PlaceName();
        return S_OK;
    }
    m_u64CallTime = seconds;
    m_pCallTime->SetText(FormatCallTime(static_cast<int64_t>(seconds), CZRTime::GetCurrentTime()).Str());
    m_pCallTime->Show();
    PlaceName();
    return S_OK;
}

HRESULT CZRContactNodeCtrl::GetGray(BOOL* out) { return m_pHead ? m_pHead->GetGray(out) : E_FAIL; }

HRESULT CZRContactNodeCtrl::SetGray(BOOL gray) { return m_pHead ? m_pHead->SetGray(gray) : E_FAIL; }

intptr_t CZRContactNodeCtrl::OnRowMessage(ui::Element*, ui::Message& m) {
    uint32_t sub = 0;
    // Single and double clicks ask for the same action, a right click for the menu; other messages
    // are passed over.
    if (m.id == ui::MSG_CLICK || m.id == ui::MSG_DBLCLICK) sub = ROW_SUB_CALL;
    else if (m.id == ui::MSG_RCLICK) sub = ROW_SUB_MENU;
    if (!sub) return 0;
    ui::Element* host = GetUIElement();
    // A point outside the row raises nothing.
    if (!host || !host->rect().Contains(m.x(), m.y())) return 0;
    // The usage report counts single clicks alone, and is left out while there is no engine.
    if (m.id == ui::MSG_CLICK && g_pYloEngine) g_pYloEngine->DataReport(0x09000000, 1);
    ui::Ref<ui::Data> d = ui::Data::Create();
    d->SetU64("YloNum", m_u64Uin);
    d->SetU32("dwSubEventId", sub);
    FireEvent(EVT_ROW, d.get());
    return 0;
}

CZRContactNodeCtrl::~CZRContactNodeCtrl() {
    // Without this the host could still call the lambda after the row is gone. The listener is
    // null if the constructor stopped early.
    if (m_rowMessages)
        if (ui::Element* host = GetUIElement()) host->RemoveMessageListener(m_rowMessages.get());
}
