/*
 * Lets a test drive the engine without its real components and check what was called, in what
 * order and on which thread. FakeParts stands behind the engine and writes lines that begin with
 * "C:"; RecordingNotify stands on the shell's side and writes lines that begin with "N:". When
 * both are given the same EventLog, their lines fall into one sequence. A call made on another
 * thread is logged there, so the log is locked; the hooks and the result switch are not, and must
 * be set before such calls can come.
 */
#pragma once
// Recording stand-ins for the components behind the engine object and for
// the shell's notify object. Each call is written to one shared log as a
// short text with the thread it ran on.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/core/imnotify.h"
#include "engine/storage/msghistory.h"
#include "engine/storage/sessionstores.h"
#include "engine/transfer/customhead.h"
#include "platform/os/thread.h"

namespace engine_fakes {

// Converts to narrow text through a temporary tag_st_str; the returned std::string has its own
// copy before the temporary goes.
inline std::string U8(const tag_st_stru16& t) { return tag_st_str(t).c_str(); }
// Small integers widen to 64 bits, so a uint8_t of 65 prints as "65" and not as a letter. A
// negative int wraps: -1 prints as 18446744073709551615.
inline std::string Str(uint64_t v) { return std::to_string(v); }

struct Event {
    std::string text;
    // The thread that made the call, taken inside Add; a test compares it with the thread it
    // expects.
    uint32_t thread;
};

class EventLog {
public:
    // Must be called on the thread being recorded, as the id is read here.
    void Add(std::string text) {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back({std::move(text), os::CurrentThreadId()});
        // Runs with mu_ held, so the hook must not call Add, Take, Peek or Size on this log; the
        // mutex is not recursive and the thread would block itself. The reference is good during
        // the call only, since a later Add may move the events.
        if (onEvent) onEvent(events_.back());
    }
    // Empties the log as it reads it, so the next Take shows just what happened in between. The
    // swap under the lock means an event is neither lost nor returned twice.
    std::vector<Event> Take() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Event> out;
        out.swap(events_);
        return out;
    }
    // Returns a copy and leaves the log as it is, for a test that looks while calls are still
    // coming in.
    std::vector<Event> Peek() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    // Cheaper than Peek for waiting until a number of events has arrived; the count may already be
    // higher when the caller uses it.
    size_t Size() {
        std::lock_guard<std::mutex> g(mu_);
        return events_.size();
    }
    std::function<void(const Event&)> onEvent;

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

// Drops the thread ids, so that a whole sequence can be compared with a list of expected texts.
inline std::vector<std::string> Texts(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.text);
    return out;
}

// Answers every call with `result`.
struct FakeParts : IIMEngineSignIn, IIMEngineStore, IIMEngineRawCmd, IIMEngineCustomHead, IIMEngineSelfInfo,
                   IIMEngineBuddies, IIMEngineGroups, IIMEngineAddBuddy {
    explicit FakeParts(EventLog& l) : log(l) {}
    // Each assignment converts this to the interface of that field. The pointers are borrowed from
    // this object, so it has to outlive whatever uses the returned parts.
    tag_engine_parts Parts() {
        tag_engine_parts p;
        p.pSignIn = this;
        p.pStore = this;
        p.pRawCmd = this;
        p.pCustomHead = this;
        p.pSelfInfo = this;
        p.pBuddies = this;
        p.pGroups = this;
        p.pAddBuddy = this;
        return p;
    }

    // sign-in
    bool Login(const tag_st_stru16& a, const tag_st_stru16& p, uint32_t t, uint16_t s, uint8_t f) override {
        log.Add("C:Login(" + U8(a) + "," + U8(p) + "," + Str(t) + "," + Str(s) + "," + Str(f) + ")");
        return result;
    }
    // Of the signature only the length is logged, not its bytes; the other buffer arguments in
    // this class are treated the same way.
    bool SigLogin(const tag_st_stru16& a, const tag_st_stru16& p, uint32_t t, uint16_t s, uint8_t f,
                  const tag_st_buf& sig) override {
        log.Add("C:SigLogin(" + U8(a) + "," + U8(p) + "," + Str(t) + "," + Str(s) + "," + Str(f) + "," +
                Str(sig.dwLen) + ")");
        return result;
    }
    bool ReLogin() override { return Rec("C:ReLogin"); }
    bool ChangeStatus(uint16_t s) override { return Rec("C:ChangeStatus(" + Str(s) + ")"); }
    bool ReportCamraStatus(uint32_t c) override { return Rec("C:ReportCamraStatus(" + Str(c) + ")"); }
    // The logged text keeps the spelling of the method name, so an expected text in a test must
    // use it as well.
    bool SwtichToBackground() override { return Rec("C:SwtichToBackground"); }
    bool SwitchToForeground() override { return Rec("C:SwitchToForeground"); }
    bool SaveLoginInfo(const LoginInfoList& l) override {
        std::string s = "C:SaveLoginInfo(";
        // Each account is followed by a semicolon, the last one too: accounts a and b give
        // "C:SaveLoginInfo(a;b;)", an empty list gives "C:SaveLoginInfo()".
        for (const auto& i : l) s += U8(i.strAccount) + ";";
        return Rec(s + ")");
    }

    // store
    bool Initialize(const char* folder) override { return Rec(std::string("C:InitStore(") + folder + ")"); }
    bool LoadAppData(tag_st_buf& d, int t) override {
        // The three bytes are handed out on success only; on failure the caller's buffer is left
        // as it came, as from a store with no data.
        if (result) d.Assign("app", 3);
        return Rec("C:LoadAppData(" + Str(t) + ")");
    }
    bool SaveAppData(const tag_st_buf& d, int t) override {
        return Rec("C:SaveAppData(" + Str(d.dwLen) + "," + Str(t) + ")");
    }
    bool Save() override { return Rec("C:Save"); }
    void Free() override { log.Add("C:Free"); }
    // Adds one record with the account "saved", whatever was asked for and whatever result says,
    // since this call has no return value to fail with.
    void QueryLoginInfo(const tag_st_stru16& a, pt_ar<tag_st_login_info>& l) override {
        auto* info = new tag_st_login_info();
        info->strAccount = tag_st_stru16("saved", -1);
        l.push_back(info);
        log.Add("C:QueryLoginInfo(" + U8(a) + ")");
    }
    bool QueryRecentMsg(uint64_t u, MsgPacketPtrList& l) override {
        // The packet is added even when result is false, so a caller that gets a failure still
        // finds one entry in its list.
        l.push_back(ZRMSG::tagMsgPacket::CreateInstance());
        return Rec("C:QueryRecentMsg(" + Str(u) + ")");
    }
    // Logs the query text and the number of bound values, not the values: a query q with two
    // values gives "C:QueryHistoryMsg(q,2)".
    bool QueryHistoryMsg(const char* q, const MsgQueryValueList& v, MsgPacketPtrList& l) override {
        l.push_back(ZRMSG::tagMsgPacket::CreateInstance());
        return Rec(std::string("C:QueryHistoryMsg(") + q + "," + Str(v.size()) + ")");
    }
    bool QueryHistoryMsgCount(const char* q, const MsgQueryValueList& v, uint32_t& c) override {
        // The text is built before c is overwritten, so the log shows the count the caller passed
        // in. With 0 going in, the line ends in ",0)" while the caller gets 99, even on failure.
        std::string s = std::string("C:QueryHistoryMsgCount(") + q + "," + Str(v.size()) + "," + Str(c) + ")";
        c = 99;
        return Rec(s);
    }
    bool DeleteHistoryMsg(uint64_t contact, uint64_t id) override {
        return Rec("C:DeleteHistoryMsg(" + Str(contact) + "," + Str(id) + ")");
    }
    // Logged before the result is looked at, so a failed lookup leaves a line too. On success a
    // new record carries the requested number and the name "nick"; on failure the answer is null.
    tag_user_info* GetUserInfo(uint64_t u) override {
        log.Add("C:GetUserInfo(" + Str(u) + ")");
        if (!result) return nullptr;
        tag_user_info* info = tag_user_info::CreateInstance();
        info->uUin = u;
        info->strNK = tag_st_stru16("nick", -1);
        return info;
    }
    // Only the group number is filled in; the other fields stay as CreateInstance leaves them.
    tag_group_info* GetGroupInfo(uint64_t g) override {
        log.Add("C:GetGroupInfo(" + Str(g) + ")");
        if (!result) return nullptr;
        tag_group_info* info = tag_group_info::CreateInstance();
        info->uUIN = g;
        return info;
    }
    tag_group_mem_info* GetGroupMemInfo(uint64_t g, uint64_t m) override {
        log.Add("C:GetGroupMemInfo(" + Str(g) + "," + Str(m) + ")");
        if (!result) return nullptr;
        tag_group_mem_info* info = tag_group_mem_info::CreateInstance();
        // Both numbers are passed through, so a test can tell that group and member were not
        // swapped on the way.
        info->uGroupUin = g;
        info->uMemberUin = m;
        return info;
    }
    // The list getters add one number of their own: 1 here, 2 for strangers, 3 for the black list,
    // 4 for recent contacts and 6 for groups. A list that holds 3 must therefore have come from
    // GetBlackList. Entries already in the list are kept.
    void GetBuddyList(UinList& l) override {
        l.push_back(1);
        log.Add("C:GetBuddyList");
    }
    void GetStrangerList(UinList& l) override {
        l.push_back(2);
        log.Add("C:GetStrangerList");
    }
    void GetBlackList(UinList& l) override {
        l.push_back(3);
        log.Add("C:GetBlackList");
    }
    bool GetRecentList(int t, UinList& l) override {
        // Added without regard to result, so with a failure the caller sees false together with a
        // list that has grown by one.
        l.push_back(4);
        return Rec("C:GetRecentList(" + Str(t) + ")");
    }
    bool GetRecentContactTime(int t, uint64_t u, uint32_t& time) override {
        // Set on failure as well; only the return value tells the two cases apart.
        time = 5;
        return Rec("C:GetRecentContactTime(" + Str(t) + "," + Str(u) + ")");
    }
    // Hands out one new team record with nothing filled in, enough to see that a list was passed
    // along.
    void GetTeamList(TeamPtrList& l) override {
        l.push_back(tag_user_team_info::CreateInstance());
        log.Add("C:GetTeamList");
    }
    bool GetGroupList(UinList& l) override {
        l.push_back(6);
        return Rec("C:GetGroupList");
    }

    // raw commands, tickets
    bool SendCSCmd(uint16_t c, uint32_t v, const tag_st_buf& b, uint8_t n) override {
        return Rec("C:SendCSCmd(" + Str(c) + "," + Str(v) + "," + Str(b.dwLen) + "," + Str(n) + ")");
    }
    bool GetCachedTicket(tag_st_buf& out, uint32_t t) override {
        // Two bytes on success, so a caller can check both length and content; on failure the
        // buffer is not touched.
        if (result) out.Assign("\xAB\xCD", 2);
        return Rec("C:GetCachedTicket(" + Str(t) + ")");
    }

    // custom head
    bool UploadCustomHead(tag_st_customhead_file* f) override {
        // Logs the first picture path alone. A null file is written as "null", so a missing object
        // does not end in a crash here.
        return Rec("C:UploadCustomHead(" + (f ? U8(f->strPicPath[0]) : std::string("null")) + ")");
    }

    // self information, recent contacts, data reports
    bool SetLongNickname(const tag_st_stru16& t) override { return Rec("C:SetLongNickname(" + U8(t) + ")"); }
    bool UpdateSignature() override { return Rec("C:UpdateSignature"); }
    bool GetMyYloCenterUrl() override { return Rec("C:GetMyYloCenterUrl"); }
    bool SetRecentRoma(uint8_t r) override { return Rec("C:SetRecentRoma(" + Str(r) + ")"); }
    bool DeleteRecent(uint32_t k, uint32_t u) override { return Rec("C:DeleteRecent(" + Str(k) + "," + Str(u) + ")"); }
    bool ClearRecent() override { return Rec("C:ClearRecent"); }
    // The buffer's length stands where the buffer stands among the parameters: first here, second
    // in RealtimeReport. The two lines therefore read in opposite order.
    bool OnTimeReport(const tag_st_buf& b, uint32_t m) override {
        return Rec("C:OnTimeReport(" + Str(b.dwLen) + "," + Str(m) + ")");
    }
    bool RealtimeReport(uint32_t t, const tag_st_buf& b) override {
        return Rec("C:RealtimeReport(" + Str(t) + "," + Str(b.dwLen) + ")");
    }

    // remarks, buddies, media
    bool SetUserRemark(uint64_t u, const tag_st_stru16& r) override {
        return Rec("C:SetUserRemark(" + Str(u) + "," + U8(r) + ")");
    }
    bool UpdateAUserRemark(uint64_t u) override { return Rec("C:UpdateAUserRemark(" + Str(u) + ")"); }
    bool SetUserHeadInfo(uint64_t u, const tag_st_stru16& p, uint32_t f) override {
        return Rec("C:SetUserHeadInfo(" + Str(u) + "," + U8(p) + "," + Str(f) + ")");
    }
    bool UpdateABuddyDetailInfo(uint64_t u) override { return Rec("C:UpdateABuddyDetailInfo(" + Str(u) + ")"); }
    bool UpdateBlackList() override { return Rec("C:UpdateBlackList"); }
    bool UpdateReverseBuddyList() override { return Rec("C:UpdateReverseBuddyList"); }
    // The three media calls share Media and differ only in the name they pass.
    bool RecvFile(ZRMSG::tagMsgPacket* p, tag_msg_elem* e) override { return Media("RecvFile", p, e); }
    bool CancelFileTransfer(ZRMSG::tagMsgPacket* p, tag_msg_elem* e) override {
        return Media("CancelFileTransfer", p, e);
    }
    bool RefuseRecvFile(ZRMSG::tagMsgPacket* p, tag_msg_elem* e) override { return Media("RefuseRecvFile", p, e); }
    // groups
    bool SetGroupMemCard(tag_group_mem_info* i) override {
        // A null record is logged as 0, the same as a record whose member number is 0; the text
        // cannot tell them apart.
        return Rec("C:SetGroupMemCard(" + Str(i ? i->uMemberUin : 0) + ")");
    }
    // Only the number of entries is logged, so which groups were in the map has to be checked in
    // another way.
    bool SetGroupMsgMask(const GroupFlagMap& m) override { return Rec("C:SetGroupMsgMask(" + Str(m.size()) + ")"); }
    bool SetGroupMsgConfigOfPC(uint64_t g, uint64_t v, uint8_t c) override {
        return Rec("C:SetGroupMsgConfigOfPC(" + Str(g) + "," + Str(v) + "," + Str(c) + ")");
    }
    bool SetGroupMsgSave(const GroupFlagMap& m) override { return Rec("C:SetGroupMsgSave(" + Str(m.size()) + ")"); }
    bool UpdateAGroupInfo(uint64_t g) override { return Rec("C:UpdateAGroupInfo(" + Str(g) + ")"); }
    bool UpdateGroupMemDetailCard(uint64_t g, uint64_t m) override {
        return Rec("C:UpdateGroupMemDetailCard(" + Str(g) + "," + Str(m) + ")");
    }
    bool FindGroup(uint64_t c) override { return Rec("C:FindGroup(" + Str(c) + ")"); }
    bool DirectJoinGroup(uint64_t g, uint64_t v) override {
        return Rec("C:DirectJoinGroup(" + Str(g) + "," + Str(v) + ")");
    }
    bool RequestJoinGroup(uint64_t g, const tag_st_buf& b, const tag_st_stru16& t) override {
        return Rec("C:RequestJoinGroup(" + Str(g) + "," + Str(b.dwLen) + "," + U8(t) + ")");
    }
    bool AcceptInvite(uint64_t g, uint64_t i, const tag_st_buf& b) override {
        return Rec("C:AcceptInvite(" + Str(g) + "," + Str(i) + "," + Str(b.dwLen) + ")");
    }
    // The text comes before the buffer length, following the parameters: group 8, inviter argument
    // 9, text "no" and an empty buffer give "C:DenyInvite(8,9,no,0)".
    bool DenyInvite(uint64_t g, uint64_t i, const tag_st_stru16& t, const tag_st_buf& b) override {
        return Rec("C:DenyInvite(" + Str(g) + "," + Str(i) + "," + U8(t) + "," + Str(b.dwLen) + ")");
    }
    // Logs how many users were passed, not who they are.
    bool AdmInviteUser(uint64_t g, const UinList& u) override {
        return Rec("C:AdmInviteUser(" + Str(g) + "," + Str(u.size()) + ")");
    }
    bool AdmAcceptJoinRequest(uint64_t g, uint64_t r, const tag_st_buf& b) override {
        return Rec("C:AdmAcceptJoinRequest(" + Str(g) + "," + Str(r) + "," + Str(b.dwLen) + ")");
    }
    bool AdmDenyJoinRequest(uint64_t g, uint64_t r, const tag_st_stru16& t, const tag_st_buf& b) override {
        return Rec("C:AdmDenyJoinRequest(" + Str(g) + "," + Str(r) + "," + U8(t) + "," + Str(b.dwLen) + ")");
    }
    bool GetAGroupCommunityUrl(uint64_t g) override { return Rec("C:GetAGroupCommunityUrl(" + Str(g) + ")"); }

    // adding buddies, validate codes, temporary sessions
    bool FindUser(uint64_t u) override { return Rec("C:FindUser(" + Str(u) + ")"); }
    bool PrepareAddBuddy(uint64_t u) override { return Rec("C:PrepareAddBuddy(" + Str(u) + ")"); }
    // This call and the two after it log 0 for a null record and otherwise just its uUin; the
    // other fields leave no trace.
    bool RequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* i) override {
        return Rec("C:RequestAddBuddy(" + Str(i ? i->uUin : 0) + ")");
    }
    bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        return Rec("C:AcceptAddBuddy(" + Str(i ? i->uUin : 0) + ")");
    }
    bool RefuseAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        return Rec("C:RefuseAddBuddy(" + Str(i ? i->uUin : 0) + ")");
    }
    // The attached object is left out of the log here and in CheckValidateCode, so a test cannot
    // see from the text whether one was passed.
    bool GetValidateCode(uint64_t u, uint32_t t, tag_st_obj*) override {
        return Rec("C:GetValidateCode(" + Str(u) + "," + Str(t) + ")");
    }
    bool CheckValidateCode(uint64_t u, uint32_t t, const tag_st_stru16& text, const tag_st_stru16& key,
                           tag_st_obj*) override {
        return Rec("C:CheckValidateCode(" + Str(u) + "," + Str(t) + "," + U8(text) + "," + U8(key) + ")");
    }
    bool GetTempSessionType(uint64_t u, uint32_t& type) override {
        // Written on success only; on failure the caller keeps the value it started with.
        if (result) type = 2;
        return Rec("C:GetTempSessionType(" + Str(u) + ")");
    }

    // Builds the line from the packet's receiver and the element's kind, with "null" for a missing
    // one: a packet for 77 without an element gives "C:RecvFile(77,null)".
    bool Media(const char* name, ZRMSG::tagMsgPacket* p, tag_msg_elem* e) {
        return Rec(std::string("C:") + name + "(" + (p ? Str(p->uReceiverUin) : "null") + "," +
                   (e ? Str(e->dwKind) : "null") + ")");
    }

    // Logs and answers with result. Methods with out values fill them before they come here, so
    // these are in place by the time a waiting test sees the line.
    bool Rec(const std::string& s) {
        const bool r = result;  // the test may end as soon as the call is logged
        log.Add(s);
        return r;
    }

    // A reference, so the log has to outlive this object.
    EventLog& log;
    // A plain bool without a lock. It applies to the calls that follow and stays until it is
    // changed.
    bool result = true;
};

// The notify object: records the notifications the tests look at.
class RecordingNotify : public IIMNotify {
public:
    explicit RecordingNotify(EventLog& l) : log(l) {}

    bool OnSaveComplete(uint8_t r) override { return Rec("N:OnSaveComplete(" + Str(r) + ")"); }
    bool OnLoginResult(uint32_t c, const tag_st_stru16& t) override {
        return Rec("N:OnLoginResult(" + Str(c) + "," + U8(t) + ")");
    }
    bool OnServerKickout(const tag_st_stru16& t) override { return Rec("N:OnServerKickout(" + U8(t) + ")"); }
    bool OnNetworkBorken() override { return Rec("N:OnNetworkBorken"); }
    // The packet's receiver identifies the message, while OnMsgCome below logs the sender. A null
    // packet is logged as 0.
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* p, uint8_t r) override {
        return Rec("N:OnSendMsgResult(" + Str(p ? p->uReceiverUin : 0) + "," + Str(r) + ")");
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        // Runs before the line is logged and outside the log's lock, so the hook may use the log,
        // and what it stores is there when the line appears. The pointer is passed on unchecked
        // and may be null.
        if (onPacket) onPacket(p);
        return Rec("N:OnMsgCome(" + Str(p ? p->uSenderUin : 0) + ")");
    }
    bool OnGetBuddyListFail() override { return Rec("N:OnGetBuddyListFail"); }
    // Only the number of users is logged: a change for three of them gives "N:OnStatusChange(3)".
    bool OnStatusChange(const UinList& u) override { return Rec("N:OnStatusChange(" + Str(u.size()) + ")"); }
    bool OnRecentCommRoamConfigUpdate(const uint8_t* p) override {
        // Reads the one byte the pointer refers to; "null" keeps a missing value apart from a byte
        // of 0.
        return Rec("N:OnRecentCommRoamConfigUpdate(" + (p ? Str(*p) : std::string("null")) + ")");
    }
    bool OnSetLongNicknameResult(uint8_t r) override { return Rec("N:OnSetLongNicknameResult(" + Str(r) + ")"); }
    bool OnSetGroupMemCardInfoResult(uint8_t r, tag_group_mem_info* i) override {
        return Rec("N:OnSetGroupMemCardInfoResult(" + Str(r) + "," + Str(i ? i->uMemberUin : 0) + ")");
    }
    bool OnSetGroupMsgMaskResult(uint8_t r) override { return Rec("N:OnSetGroupMsgMaskResult(" + Str(r) + ")"); }
    bool OnSetGroupMsgConfigOfPCResult(uint8_t r, uint64_t g) override {
        return Rec("N:OnSetGroupMsgConfigOfPCResult(" + Str(r) + "," + Str(g) + ")");
    }
    // Gives the number of packets in the list, not their content, after the result and the query
    // text.
    bool OnQueryHistoryMsg(uint8_t r, const tag_st_str& q, const MsgPacketPtrList& l) override {
        return Rec("N:OnQueryHistoryMsg(" + Str(r) + "," + q.c_str() + "," + Str(l.size()) + ")");
    }
    bool OnQueryHistoryMsgCount(uint8_t r, const tag_st_str& q, uint32_t c) override {
        return Rec("N:OnQueryHistoryMsgCount(" + Str(r) + "," + q.c_str() + "," + Str(c) + ")");
    }
    // The four numbers follow in the order of the parameters, so a swapped pair shows up in the
    // text.
    bool OnDeleteHistoryMsg(uint8_t r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
        return Rec("N:OnDeleteHistoryMsg(" + Str(r) + "," + Str(a) + "," + Str(b) + "," + Str(c) + "," + Str(d) + ")");
    }
    bool OnSetUserRemarkResult(uint8_t r, uint64_t u) override {
        return Rec("N:OnSetUserRemarkResult(" + Str(r) + "," + Str(u) + ")");
    }
    bool OnUpdateGroupMemDetailCardInfo(uint64_t g, uint64_t m, uint8_t r) override {
        return Rec("N:OnUpdateGroupMemDetailCardInfo(" + Str(g) + "," + Str(m) + "," + Str(r) + ")");
    }
    bool OnPrepareAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        return Rec("N:OnPrepareAddBuddyResult(" + Str(r) + "," + Str(i ? i->uUin : 0) + ")");
    }
    bool OnRequestAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        return Rec("N:OnRequestAddBuddyResult(" + Str(r) + "," + Str(i ? i->uUin : 0) + ")");
    }
    bool OnAcceptAddBuddyResult(uint8_t r, addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        return Rec("N:OnAcceptAddBuddyResult(" + Str(r) + "," + Str(i ? i->uUin : 0) + ")");
    }
    bool OnFindGroupResult(uint8_t r, tag_group_info* i, const tag_st_stru16& t) override {
        // Logs uCODE and not uUIN, the field GetGroupInfo of the fake store fills in. A null
        // record gives 0.
        return Rec("N:OnFindGroupResult(" + Str(r) + "," + Str(i ? i->uCODE : 0) + "," + U8(t) + ")");
    }
    // Two status bytes are logged, the first at the start and the second after the two 64-bit
    // numbers; a test that reads the line must keep them apart.
    bool OnDirectJoinGroupResult(uint8_t s, uint64_t g, uint64_t v, uint8_t r, const tag_st_stru16& t) override {
        return Rec("N:OnDirectJoinGroupResult(" + Str(s) + "," + Str(g) + "," + Str(v) + "," + Str(r) + "," + U8(t) +
                   ")");
    }
    bool OnRequestJoinGroupResult(uint8_t s, uint64_t g, const tag_st_stru16& t) override {
        return Rec("N:OnRequestJoinGroupResult(" + Str(s) + "," + Str(g) + "," + U8(t) + ")");
    }
    bool OnAcceptInviteResult(uint8_t s, uint64_t g, uint64_t i) override {
        return Rec("N:OnAcceptInviteResult(" + Str(s) + "," + Str(g) + "," + Str(i) + ")");
    }
    bool OnAdmInviteUserResult(uint8_t s, uint64_t g, const UinList& u) override {
        return Rec("N:OnAdmInviteUserResult(" + Str(s) + "," + Str(g) + "," + Str(u.size()) + ")");
    }
    bool OnAdmAcceptJoinRequestResult(uint8_t s, uint64_t g, uint64_t r) override {
        return Rec("N:OnAdmAcceptJoinRequestResult(" + Str(s) + "," + Str(g) + "," + Str(r) + ")");
    }
    bool OnAdmDenyJoinRequestResult(uint8_t s, uint64_t g, uint64_t r) override {
        return Rec("N:OnAdmDenyJoinRequestResult(" + Str(s) + "," + Str(g) + "," + Str(r) + ")");
    }
    // The attachment is logged only as present ("attach") or absent ("null"), and the buffer by
    // its length. To check that it is the same object, a test needs more than this line.
    bool OnGetValidateCode(uint8_t s, const tag_st_buf& p, const tag_st_stru16& t, uint64_t u, uint32_t ty,
                           tag_st_obj* a) override {
        return Rec("N:OnGetValidateCode(" + Str(s) + "," + Str(p.dwLen) + "," + U8(t) + "," + Str(u) + "," + Str(ty) +
                   "," + (a ? "attach" : "null") + ")");
    }
    bool OnCheckValidateCode(uint8_t s, const tag_st_buf& k, uint64_t u, uint32_t ty, tag_st_obj* a) override {
        return Rec("N:OnCheckValidateCode(" + Str(s) + "," + Str(k.dwLen) + "," + Str(u) + "," + Str(ty) + "," +
                   (a ? "attach" : "null") + ")");
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket* p, tag_msg_elem* e, uint8_t r) override {
        // Called first, as with onPacket, so the hook can look at the packet and element while the
        // notification is still running. Either pointer may be null.
        if (onElem) onElem(p, e);
        // A null element reads as kind 0 here, whereas Media writes "null" for it.
        return Rec("N:OnTransferComplete(" + Str(e ? e->dwKind : 0) + "," + Str(r) + ")");
    }
    bool OnSendCSCmdResult(uint16_t c, uint32_t v, const tag_st_buf& rq, const tag_st_buf* rs, uint8_t r) override {
        return Rec("N:OnSendCSCmdResult(" + Str(c) + "," + Str(v) + "," + Str(rq.dwLen) + "," +
                   (rs ? Str(rs->dwLen) : std::string("none")) + "," + Str(r) + ")");
    }
    // The bool is widened to a number, so the line ends in 1 or 0 and not in true or false.
    bool OnUpdateSignatureResult(bool s) override { return Rec("N:OnUpdateSignatureResult(" + Str(s) + ")"); }
    bool OnReportCamraStatus(uint32_t c, uint8_t s, uint32_t code) override {
        return Rec("N:OnReportCamraStatus(" + Str(c) + "," + Str(s) + "," + Str(code) + ")");
    }

    bool Rec(const std::string& s) {
        log.Add(s);
        return true;
    }

    // Held by reference like in FakeParts: the log must still exist when the last notification
    // comes in.
    EventLog& log;
    // Both hooks are optional; an empty one is skipped. They run on the thread that delivers the
    // notification, so what they write must be safe to share with the test's own thread.
    std::function<void(ZRMSG::tagMsgPacket*)> onPacket;
    std::function<void(ZRMSG::tagMsgPacket*, tag_msg_elem*)> onElem;
};

}  // namespace engine_fakes
