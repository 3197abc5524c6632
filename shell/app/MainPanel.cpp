// CMainWnd: the contact panel of the signed-in main window: the own
// information, the buddy list and its per-contact updates, the call history
// read back at sign-in, the tabs and the remark edit.
#include "platform/ui/widgets.h"
#include "shell/app/MainWnd.h"
#include "shell/app/RemarkWnd.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

using shellui::Find;

namespace {

// Status value at which the own head is drawn in colour; RefreshMyInfo greys it for other values.
constexpr int32_t kOnline = 10;
constexpr const char16_t* kSelfHeadMask = u"theme:MainPanel\\video_round_corner_mask.hvt";

}  // namespace

std::u16string CMainWnd::DisplayName(const tagYloUserInfo& info) const {
    return GetDisplayName(info.u64Uin, info.strRemark.c_str(), info.strNick.c_str()).Str();
}

std::u16string CMainWnd::HeadImageOf(const tagYloUserInfo& info) const {
    return ResolveHeadImage(info.strHeadPath.c_str(), info.wFace, false).Str();
}

// Contacts on these two client kinds are shown with 20, the presence ShowEveryoneAbsent gives to
// the rows. A status of 10 thus becomes 20 for kind 0x10F02 and stays 10 for a kind not named
// here.
int32_t CMainWnd::ShownStatus(const tagYloUserInfo& info) {
    if (info.dwClientKind == 0x10F02 || info.dwClientKind == 0x11002) return 20;
    return static_cast<int32_t>(info.dwStatus);
}

void CMainWnd::TraceHeadInfo(const tagYloUserInfo& info) {
    TraceLog(u".\\MainWnd", 0, u"CMainWnd::TraceHeadInfo", 2, u"HeadInfo", u"Uin:%I64u, strHeadPath:%s, wFaceId:%d",
             static_cast<unsigned long long>(info.u64Uin), info.strHeadPath.c_str(), int(info.wFace));
}

// Reads the own account from the engine, writes it into the window's controls and then makes it
// the newest saved login. It runs again when a user-info notification names the own account, so
// the head controls are made once and later just updated.
void CMainWnd::RefreshMyInfo() {
    if (!g_pYloEngine) return;
    const uint64_t own = g_pYloEngine->GetSelfUin();
    m_u64OwnUin = own;
    m_strSelfUin = ZRFormat(u"%I64u", static_cast<unsigned long long>(own));
    // Reset first, so that fields the engine does not fill hold defaults and not the values of an
    // earlier account.
    m_selfInfo = tagYloUserInfo();
    g_pYloEngine->GetUserInfo(own, &m_selfInfo);
    TraceHeadInfo(m_selfInfo);
    const std::u16string head = HeadImageOf(m_selfInfo);
    const std::u16string name = DisplayName(m_selfInfo);
    ui::Window* w = m_pMainWnd.get();
    if (w) {
        // The head is taken from the layout if it is there and created otherwise. Size and mask
        // are set once, at that moment.
        if (!m_pSelfHead) {
            ui::Element* host = Find(w, "HeadImage");
            m_pSelfHead = Shell::ControlOf<IZRRoundHead>(host ? host->FindChild("RoundHead") : nullptr);
            if (!m_pSelfHead) m_pSelfHead = Shell::CreateControl<IZRRoundHead>(host, CZRRoundHead::kClassName, "RoundHead");
            if (m_pSelfHead) {
                m_pSelfHead->SetSize(40, 40);
                m_pSelfHead->SetMaskFile(kSelfHeadMask);
            }
        }
        if (m_pSelfHead) {
            m_pSelfHead->SetPictureFile(head.c_str());
            m_pSelfHead->SetGray(static_cast<int32_t>(m_selfInfo.dwStatus) == kOnline ? FALSE : TRUE);
        }
        if (ui::Element* e = Find(w, "NickName")) {
            // Reported when the name differs from the one shown, so a repeated refresh adds no
            // line.
            if (e->text() != name) ShellProgress("own card named " + ZRUtf16ToUtf8(name));
            e->SetText(name);
        }
        if (ui::Element* e = Find(w, "Account")) e->SetText(m_strSelfUin);
        if (!m_pAVSelfHead) {
            m_pAVSelfHead = Shell::CreateControl<IZRRoundHead>(Find(w, "AVLocalRoundHeadImage"), CZRRoundHead::kClassName,
                                                               "RoundHead");
            if (m_pAVSelfHead) {
                if (ui::Element* e = m_pAVSelfHead->GetUIElement()) e->SetAlign("TOPCENTER");
                m_pAVSelfHead->SetSize(100, 100);
                m_pAVSelfHead->SetMaskFile(kSelfHeadMask);
            }
        }
        if (m_pAVSelfHead) m_pAVSelfHead->SetPictureFile(head.c_str());
        if (ui::Element* e = Find(w, "AVLocalNickName")) e->SetText(name);
    }
    TraceLog(u".\\MainWnd", 0, u"CMainWnd::RefreshMyInfo", 2, u"RefreshMyInfo", u"Save Longin Info: Uin[%s]\n",
             m_strSelfUin.c_str());
    // The signed-in account becomes the newest saved account.
    for (auto it = m_savedLogins.begin(); it != m_savedLogins.end(); ++it)
        if (it->uin == own) {
            m_savedLogins.erase(it);
            break;
        }
    m_currentLogin.uin = own;
    m_currentLogin.nickName = name;
    m_currentLogin.headImage = head;
    // Without the user's consent to remember it, password and length are cleared before the login
    // is put in the list and stored.
    if (!m_currentLogin.rememberPassword) {
        m_currentLogin.password.Empty();
        m_currentLogin.passwordLength = 0;
    }
    m_savedLogins.push_back(m_currentLogin);
    ShellDb::SaveLoginInfo(m_strProductDir, m_currentLogin);
}

// Turns an engine record into a list row, for the first load and for single updates alike. The
// former row is compared before AddItem, while its old name and presence can still be read.
void CMainWnd::AddContactItem(const tagYloUserInfo& info) {
    TraceHeadInfo(info);
    CallHistoryItem item;
    item.uin = info.u64Uin;
    item.headImage = HeadImageOf(info);
    item.nickName = DisplayName(info);
    item.presence = ShownStatus(info);
    // The row's name and presence, told as they change (tests wait for them).
    const CallHistoryItem* row = m_pContactList ? m_pContactList->FindItem(info.u64Uin) : nullptr;
    const std::string uin = std::to_string(info.u64Uin);
    if (!row || !(row->nickName == item.nickName)) ShellProgress("buddy " + uin + " named " + item.nickName.ToUtf8());
    // Reports a change between present and absent, not a change from one present status to
    // another.
    if (!row || IsPresentStatus(row->presence) != IsPresentStatus(item.presence))
        ShellProgress("buddy " + uin + (IsPresentStatus(item.presence) ? " online" : " offline"));
    if (m_pContactList) m_pContactList->AddItem(item);
    // A history row is changed in place, and just if the account has one, so its call time and
    // call status are kept.
    if (CallHistoryItem* h = m_pHistoryList ? m_pHistoryList->FindItem(info.u64Uin) : nullptr) {
        h->headImage = item.headImage;
        h->nickName = item.nickName;
        h->presence = item.presence;
    }
}

// The offline lines are written before the presences are overwritten, since they go to rows that
// still count as present. The history list gets the new presence without lines of its own.
void CMainWnd::ShowEveryoneAbsent() {
    if (m_pContactList)
        for (size_t i = 0; i < m_pContactList->GetCount(); ++i)
            if (const CallHistoryItem* row = m_pContactList->GetItem(i); row && IsPresentStatus(row->presence))
                ShellProgress("buddy " + std::to_string(row->uin) + " offline");
    for (CZRListView* l : {m_pContactList.get(), m_pHistoryList.get()})
        if (l) l->SetAllPresence(20);
}

void CMainWnd::RefreshBuddyList() {
    if (!g_pYloEngine) return;
    // The former list goes back to the engine before the same variable is filled again.
    g_pYloEngine->FreeBuddyList(&m_buddyList);
    g_pYloEngine->GetBuddyList(&m_buddyList);
    for (const tagYloUserInfo& info : m_buddyList) AddContactItem(info);
    // Sorted once after the loop and not for each contact.
    if (m_pContactList) m_pContactList->Sort();
    if (m_pHistoryList) m_pHistoryList->Sort();
}

// Updates one contact. dwLastOfBatch holds back the sorting until the last of several
// notifications: with three changed accounts the lists are sorted once, after the third.
void CMainWnd::RefreshBuddyInfo(uint64_t u64Uin, uint32_t dwLastOfBatch) {
    if (!g_pYloEngine) return;
    tagYloUserInfo info;
    g_pYloEngine->GetUserInfo(u64Uin, &info);
    // The account number in the record shows whether the engine knew the contact; info starts out
    // with defaults, and a record that does not match must not become a row.
    if (info.u64Uin != u64Uin) {
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::RefreshBuddyInfo", 2, u"RefreshBuddyInfo", u"不存在的Uin:%I64u",
                 static_cast<unsigned long long>(u64Uin));
        return;
    }
    AddContactItem(info);
    // One notification per changed account, the last of a batch marked:
    // the lists repaint once per batch.
    if (dwLastOfBatch) {
        if (m_pContactList) m_pContactList->Sort();
        if (m_pHistoryList) m_pHistoryList->Sort();
    }
}

// Joins the stored call records with the contact rows, so the contact list has to be filled before
// this runs.
void CMainWnd::LoadCallHistory() {
    if (!m_pHistoryList) return;
    for (const ui::Ref<ui::Data>& row : m_callRecords) {
        uint64_t uin = 0;
        int64_t start = 0;
        int32_t status = 0;
        // A record without an account number is skipped. A missing start or status leaves the 0
        // set above.
        if (!row || !row->GetU64("YloNum", uin)) continue;
        row->GetI64("Start", start);
        row->GetI32("Status", status);
        // Calls with accounts that are not contacts are not shown.
        CallHistoryItem* contact = m_pContactList ? m_pContactList->FindItem(uin) : nullptr;
        if (!contact) continue;
        // A copy, so the call's status and time go to the history row and leave the contact's row
        // as it was.
        CallHistoryItem item = *contact;
        item.callStatus = status;
        item.callTime = static_cast<uint64_t>(start);
        m_pHistoryList->AddItem(item);
    }
    m_pHistoryList->Sort();
}

// Sorts the list coming into view and stores the choice, 0 for contacts and 1 for the history,
// which CreateMainWnd reads to pick the first tab.
void CMainWnd::OnTabChanged(ui::Data* event) {
    auto* tabs = Find<ui::TabCtrl>(m_pMainWnd.get(), "TabCtrl");
    if (!tabs || !event) return;
    auto* button = dynamic_cast<ui::TabButton*>(event->GetObject("pTabButton"));
    if (!button) return;
    if (button->name() == "TB_Contact") {
        if (m_pContactList) m_pContactList->Sort();
        ShellSettings::WriteTabConfig(m_strProductDir, 0);
    } else {
        if (m_pHistoryList) m_pHistoryList->Sort();
        ShellSettings::WriteTabConfig(m_strProductDir, 1);
        button->SetDotImage("");
    }
    // The button left goes back to state 0, unless it is the one just chosen. m_pCurrentTab also
    // tells OnListKey which list gets the keys.
    if (m_pCurrentTab && m_pCurrentTab != button)
        if (auto* old = dynamic_cast<ui::Button*>(m_pCurrentTab)) old->SetState(0);
    button->SetState(3);
    m_pCurrentTab = button;
}

// The engine is checked after the dialog and not before, as it may go away while the dialog runs.
// The rows are not touched here.
void CMainWnd::EditRemark(uint64_t u64Uin) {
    RemarkWnd wnd;
    bool cancelled = true;
    CZRStringW text = wnd.DoModal(m_pMainWnd.get(), u64Uin, &cancelled);
    if (cancelled || !g_pYloEngine) return;
    g_pYloEngine->SetUserRemark(u64Uin, &text);
}
