/*
 * Lets a test play the server for the contacts code, in one process and without a network. A
 * request goes through SendData, which encodes it and keeps it with its sink; Reply or TimeOut
 * later takes the oldest one of that command out and calls the sink on the test's own thread. What
 * the code then raises is recorded as short text lines, to be compared as strings. The fixtures
 * must run in order: the store with its signed-in account first, then the engine on top of it, and
 * the reverse on the way down. The notify object and the hooks are registered globally, so two of
 * these fixtures can't be in use at once.
 */
#pragma once
// Test helpers of the buddy engine, remarks and engine events: hex bodies, a
// CS sender that keeps what is sent and answers with bodies the test gives
// (through the real codecs), recorders of the notifications and of the
// hooks to components above, and an info centre with a signed-in account.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/base/records.h"
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/core/msgqueue.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"
#include "tests/support/testsupport.h"
#include "tests/support/quiet_notify.h"

namespace buddy_test {

using Bytes = std::vector<uint8_t>;

// Hex digits; blanks between them are ignored.
inline Bytes Unhex(const char* text) {
    // hi holds the first digit of a pair, or -1 when none is waiting. Any character that is not a
    // hex digit is skipped, even inside a pair, and a last digit without a partner is dropped: "0a
    // F" gives the single byte 0x0a.
    Bytes out;
    int hi = -1;
    for (const char* p = text; *p; ++p) {
        int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : *p >= 'A' && *p <= 'F'                                   ? *p - 'A' + 10
                                                                           : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Two lower-case digits for each byte, high half first, so 0x0a 0xff becomes "0aff". Expected
// texts in tests must be lower case too. With n of 0 the pointer is not read.
inline std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
inline std::string Hex(const CByteBuffer& b) { return Hex(b.GetData(), b.GetLength()); }
inline std::string Hex(const tag_st_buf& b) { return Hex(b.pData, b.dwLen); }
// Built from the stored length, so zero bytes inside the buffer are kept; a null buffer gives an
// empty string.
inline std::string Str(const tag_st_buf& b) {
    return b.pData ? std::string(reinterpret_cast<const char*>(b.pData), b.dwLen) : std::string();
}
inline std::string U8(const tag_st_stru16& s) { return str_utf8(s).c_str(); }

// Keeps the order given, with no blanks: 10002 and 20001 become "10002,20001". An empty list gives
// "", so a notification without users reads "Status()".
inline std::string Join(const std::vector<uint64_t>& uins) {
    std::string s;
    for (uint64_t u : uins) s += (s.empty() ? "" : ",") + std::to_string(u);
    return s;
}

// Keeps every request; the test answers them by command.
class FakeSender : public IZRCSSender {
public:
    // An entry owns one reference on rq and one on sink. The codec is only borrowed and must live
    // until the request is answered or dropped.
    struct Sent {
        tag_pt_cs_rq* rq;
        IZRCmdCodec* codec;
        IZRNetSendSink* sink;
        std::string body;  // hex of the encoded body
    };
    ~FakeSender() override {
        for (Sent& s : m_pending) Drop(s);
    }

    // Both refusals come before a reference is taken or a count changes, so a false return leaves
    // nothing to undo. Set accept to false to make a send fail.
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override {
        if (!accept) return false;
        CByteBuffer body;
        if (!pCodec->Encode(pRq, body)) return false;
        pRq->AddRefRdLock();
        // The sink that GetSafeSink returns is stored, not pSink itself. CancelBySink converts its
        // argument the same way, which is what makes its comparison match.
        IZRNetSendSink* sink = pSink->GetSafeSink();
        sink->AddRef();
        m_pending.push_back({pRq, pCodec, sink, Hex(body)});
        ++sent[pRq->wCmd];
        // Command in decimal, body in hex: command 39 with bytes 01 02 logs "39:0102". Neither log
        // nor sent shrinks when a request is answered.
        log.push_back(std::to_string(pRq->wCmd) + ":" + Hex(body));
        return true;
    }
    // Cancelled requests are released without a call to their sink. A null pSink matches no entry,
    // and the result is true even if nothing was found.
    bool CancelBySink(IZRNetSendSink* pSink) override {
        IZRNetSendSink* sink = pSink ? pSink->GetSafeSink() : nullptr;
        for (size_t i = 0; i < m_pending.size();) {
            if (m_pending[i].sink == sink) {
                Drop(m_pending[i]);
                // The next entry moves into slot i, so i advances only when nothing was erased.
                m_pending.erase(m_pending.begin() + ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        return true;
    }
    bool CancelByUser(tag_pt_cs_rq*) override { return false; }
    bool IsSending(uint16_t wCmd, uint32_t lo, uint32_t hi, const tag_st_cs_pattern*) override {
        for (const Sent& s : m_pending) {
            if (s.rq->wCmd != wCmd) continue;
            if (lo == kAnyValue && hi == kAnyValue) return true;
            // lo and hi are the two halves of the 64-bit user value: 0x0000000200000001 matches lo
            // 1 and hi 2. The wildcard works only when both are kAnyValue; one alone is compared
            // as a plain number.
            if (uint32_t(s.rq->m_u64UserValue) == lo && uint32_t(s.rq->m_u64UserValue >> 32) == hi) return true;
        }
        return false;
    }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return false; }
    // Answers sent after their push: "CMD:SEQ:hex of the body".
    bool SendPushReply(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pReply, IZRCmdCodec* pCodec) override {
        CByteBuffer body;
        // The reply is turned into text at once, so no reference to pReply is kept. A failed
        // encode records nothing.
        if (!pCodec->Encode(pReply, body)) return false;
        replies.push_back(std::to_string(wCmd) + ":" + std::to_string(wSeq) + ":" + Hex(body));
        return true;
    }
    std::vector<std::string> replies;

    size_t Pending(uint16_t wCmd) const {
        size_t n = 0;
        for (const Sent& s : m_pending) n += s.rq->wCmd == wCmd;
        return n;
    }
    size_t PendingTotal() const { return m_pending.size(); }
    // The body of the oldest pending request of the command ("" when none).
    std::string Body(uint16_t wCmd) const {
        for (const Sent& s : m_pending)
            if (s.rq->wCmd == wCmd) return s.body;
        return "";
    }
    // The pointer is borrowed: it holds only while the entry is pending, unless the caller adds a
    // reference.
    tag_pt_cs_rq* Request(uint16_t wCmd) const {
        for (const Sent& s : m_pending)
            if (s.rq->wCmd == wCmd) return s.rq;
        return nullptr;
    }
    // Decodes the body with the oldest pending request's codec and hands the
    // reply to its sink; false when nothing of the command is pending or the
    // body does not decode.
    bool Reply(uint16_t wCmd, const std::string& hex) {
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (m_pending[i].rq->wCmd != wCmd) continue;
            Sent s = m_pending[i];
            // Taken out before the sink is called, because the sink may send or cancel and so
            // change m_pending. The references now belong to the copy s, and a cancel from inside
            // the callback can't release them a second time.
            m_pending.erase(m_pending.begin() + ptrdiff_t(i));
            Bytes b = Unhex(hex.c_str());
            tag_pt_obj* rs = nullptr;
            bool ok = s.codec->Decode(b.data(), uint32_t(b.size()), &rs, s.rq);
            // A null rs casts to null, so a decode that yields no object, or one of another type,
            // takes the failure branch.
            auto* csrs = dynamic_cast<tag_pt_cs_rs*>(rs);
            if (ok && csrs) {
                csrs->wCmd = wCmd;
                s.sink->OnReply(csrs, s.rq);
            } else {
                // The sink hears of an unusable body as a timeout, so a request taken out here
                // still gets exactly one callback.
                s.sink->OnTimeOut(s.rq);
            }
            // Released after the callback and also on failure. A sink that wants to keep the reply
            // needs its own reference.
            if (rs) rs->UnlockRelease();
            Drop(s);
            return ok && csrs;
        }
        return false;
    }
    // Takes the oldest match, like Reply: with two of a command pending, the second needs another
    // call. The entry is removed before the callback for the same reason.
    bool TimeOut(uint16_t wCmd) {
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (m_pending[i].rq->wCmd != wCmd) continue;
            Sent s = m_pending[i];
            m_pending.erase(m_pending.begin() + ptrdiff_t(i));
            s.sink->OnTimeOut(s.rq);
            Drop(s);
            return true;
        }
        return false;
    }
    // Releases everything without a callback. The clear keeps the destructor from releasing the
    // same entries again.
    void DropAll() {
        for (Sent& s : m_pending) Drop(s);
        m_pending.clear();
    }

    bool accept = true;
    std::map<uint16_t, int> sent;
    std::vector<std::string> log;

private:
    // Gives back the two references taken in SendData but leaves the entry in the vector; the
    // caller must remove it, or it would be released twice.
    static void Drop(Sent& s) {
        s.rq->UnlockRelease();
        s.sink->Release();
    }
    std::vector<Sent> m_pending;
};

// The notifications as short texts, in order (any thread).
class NotifyLog : public testsupport::QuietNotify {
public:
    bool OnNetworkBorken() override { return Add("NetworkBroken"); }
    bool OnBuddyListChange() override { return Add("BuddyList"); }
    bool OnStrangerListChange(uint64_t a, uint64_t r) override {
        return Add("Stranger(" + std::to_string(a) + "," + std::to_string(r) + ")");
    }
    bool OnBlackerListChange() override { return Add("BlackList"); }
    bool OnBuddyTeamChange() override { return Add("Teams"); }
    bool OnStatusChange(const UinList& u) override { return Add("Status(" + Join(u) + ")"); }
    bool OnUserInfoChange(const UinList& u, uint32_t k) override {
        // The number k stands directly before the bracket: k 2 for user 10002 reads
        // "UserInfo2(10002)".
        return Add("UserInfo" + std::to_string(k) + "(" + Join(u) + ")");
    }
    bool OnLongNicknameChange(const UinList& u) override { return Add("LongNick(" + Join(u) + ")"); }
    bool OnUserRemarkChange(const UinList& u) override { return Add("Remark(" + Join(u) + ")"); }
    bool OnHeadInfoChange(const UinList& u) override { return Add("Head(" + Join(u) + ")"); }
    bool OnSetUserRemarkResult(uint8_t r, uint64_t u) override {
        return Add("SetRemark(" + std::to_string(r) + "," + std::to_string(u) + ")");
    }
    bool OnGroupListChange(uint64_t a, uint64_t r) override {
        return Add("GroupList(" + std::to_string(a) + "," + std::to_string(r) + ")");
    }

    // Empties the log in the same locked step, so the next call returns only later lines. Peek
    // leaves them in place, which suits a condition that is polled.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_lines.size();
    }
    std::vector<std::string> Peek() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_lines;
    }

private:
    // The lock lets one thread notify while another reads. The constant true is what the overrides
    // hand back to their caller.
    bool Add(std::string s) {
        std::lock_guard<std::mutex> g(m_mu);
        m_lines.push_back(std::move(s));
        return true;
    }
    std::mutex m_mu;
    std::vector<std::string> m_lines;
};

// Records what the contacts layer asks of the components above it.
class HookLog : public IHeadPicPuller,
                public IGroupEngineHooks,
                public IRecentContactsHooks,
                public IDataReportHooks,
                public ITempSessionHooks {
public:
    HookLog() { Install(this); }
    // Sets the hooks to null rather than to an earlier object, so a second HookLog would leave the
    // first one unregistered when it ends.
    ~HookLog() override { Install(nullptr); }

    void PullHeadPic(uint64_t u, uint8_t p) override { Add("Pull(" + std::to_string(u) + "," + std::to_string(p) + ")"); }
    bool ResetUinList(const std::vector<uint64_t>& g, bool large, bool& changed) override {
        // Tells the caller that the reset changed nothing. The flag large is printed as 0 or 1, as
        // in "Groups.Reset(5,1)".
        changed = false;
        return Add("Groups.Reset(" + Join(g) + "," + std::to_string(large) + ")");
    }
    bool UpdateGroupInfo() override { return Add("Groups.UpdateInfo"); }
    void StopEngineTimers() override { Add("Groups.StopTimers"); }
    bool DeleteGroup(uint64_t g) override { return Add("Groups.Delete(" + std::to_string(g) + ")"); }
    bool AddGroup(uint64_t g, uint32_t n, uint8_t v, uint64_t s) override {
        return Add("Groups.Add(" + std::to_string(g) + "," + std::to_string(n) + "," + std::to_string(v) + "," +
                   std::to_string(s) + ")");
    }
    bool UpdateAGroupInfo(uint64_t g, uint32_t) override { return Add("Groups.UpdateA(" + std::to_string(g) + ")"); }
    bool UpdateAGroupBaseInfo(uint64_t g, uint32_t) override {
        return Add("Groups.UpdateBase(" + std::to_string(g) + ")");
    }
    bool AddRecentComm(uint32_t u, uint32_t k, uint32_t t) override {
        return Add("Recent(" + std::to_string(u) + "," + std::to_string(k) + "," + std::to_string(t) + ")");
    }
    bool UpdateAll(uint32_t v) override { return Add("Recent.UpdateAll(" + std::to_string(v) + ")"); }
    void Init() override { Add("Report.Init"); }
    void Stop() override { Add("Report.Stop"); }
    // Answers from the set the test fills and logs nothing; DeleteSession removes the user, so a
    // later query says no.
    bool HasSession(uint32_t u) override { return sessions.count(u) != 0; }
    void DeleteSession(uint32_t u) override {
        sessions.erase(u);
        Add("Temp.Delete(" + std::to_string(u) + ")");
    }

    // There is no lock here, unlike in NotifyLog: hook calls and reads must not overlap on
    // different threads.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

    std::set<uint32_t> sessions;
    std::vector<std::string> lines;

private:
    static void Install(HookLog* p) {
        SetHeadPicPuller(p);
        SetGroupEngineHooks(p);
        SetRecentContactsHooks(p);
        SetDataReportHooks(p);
        SetTempSessionHooks(p);
    }
    bool Add(std::string s) {
        lines.push_back(std::move(s));
        return true;
    }
};

constexpr uint64_t kSelf = 10001;

// An info centre in a temporary folder with the account signed in, the
// notifications recorded, the manual clock in force.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetInfoCenter()->Initialize(dir.path().c_str()));
        // The account's databases, as the sign-in makes them before it hands the account over.
        SetLoginUinStr(std::to_string(kSelf).c_str());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileInfo));
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
        tag_st_buf key;
        // The length 16 counts the characters only, without the terminating zero of the literal.
        SetStBuf(key, "0123456789ABCDEF", 16);
        ASSERT_TRUE(GetInfoCenter()->SetLoginUin(key, kSelf));
        SetIMNotify(&notify);
    }
    // The notify object is a member and dies after this call, so the global pointer must be
    // cleared first.
    void TearDown() override { SetIMNotify(nullptr); }

    CInfoUser* Users() { return GetInfoCenter()->GetUserStore(); }
    tag_user_info* User(uint64_t uin) { return Users()->FindUserInfo(uin); }
    void SetBuddies(const std::vector<uint64_t>& uins) {
        // The set removes duplicates and sorts: 3, 1, 3 becomes 1, 3. The loop then asks for a
        // record of each user, so that User() has one to find.
        std::set<uint64_t> s(uins.begin(), uins.end());
        Users()->SetList(kUserListBuddy, s);
        for (uint64_t u : uins) Users()->GetOrCreateUserInfo(u);
    }
    // Runs the core timers that are due after moving the clock.
    void Advance(uint32_t ms) {
        // The clock jumps the whole way before a timer runs, so a callback that reads it sees the
        // end time, not its own due time. To watch steps in between, call this several times.
        clock->Advance(ms);
        while (CMsgTimerQueue::Instance()->RunOnce(0)) {
        }
    }

    // Members are destroyed in reverse order, so the hooks unregister while the folder and the
    // manual clock still exist.
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    NotifyLog notify;
    HookLog hooks;
};

// A buddy engine of the test's own behind a recording sender.
class EngineFixture : public StoreFixture {
protected:
    void SetUp() override {
        // A failed ASSERT in the base returns from the base only; the steps below still run, and
        // TearDown has an engine to delete.
        StoreFixture::SetUp();
        engine = new CWeakFinal<CBuddyEngine>();
        engine->SetSender(&sender);
    }
    void TearDown() override {
        // Pending entries hold references on sinks, so they are released while the engine still
        // exists. The base comes last, which keeps the notify object attached while the engine is
        // destroyed.
        sender.DropAll();
        delete engine;
        StoreFixture::TearDown();
    }

    FakeSender sender;
    CBuddyEngine* engine = nullptr;
};

}  // namespace buddy_test
