// The self-information engine against the loopback service: the long
// nickname set and announced, refused and timed out; signatures fetched once
// for every waiting sink, reused while fresh (900 s for type 17, 7,200 s for
// type 4) and fetched again after; every failure told to every waiting sink
// once; the own web-login address built from a fresh signature.
#include "engine/contacts/selfinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "engine/base/guid.h"
#include "engine/contacts/groupengine.h"
#include "engine/signin/extcmd.h"
#include "tests/engine/contacts/selfinfo_fixture.h"

namespace {

using selfinfo_test::LetCorePass;
using selfinfo_test::RunOnCore;
using selfinfo_test::WaitUntil;

// The expected texts below spell this number as 10001, so the two must stay equal.
constexpr uint64_t kUin = signin_test::kUin;

// Counts the answers by outcome, so that a sink told twice is noticed. The counters are atomic
// because tests poll them outside RunOnCore while the engine may be calling. The engine keeps the
// pointer until it has answered, so a sink must outlive its fetch.
class Sink : public CUpdateSignatureSink {
public:
    void OnUpdateSignature(bool ok) override { (ok ? yes : no)++; }
    std::atomic<int> yes{0}, no{0};
};

// Writes upper-case digits, high half first, so 0x1F becomes "1F". Text from the service goes
// through Upper before it is compared with this.
std::string Hex(const tag_st_buf& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint32_t i = 0; i < b.dwLen; ++i) {
        s.push_back(digits[b.pData[i] >> 4]);
        s.push_back(digits[b.pData[i] & 15]);
    }
    return s;
}

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char may hold; hence
    // the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class SelfInfo : public selfinfo_test::Fixture {
protected:
    template <class F>
    auto Core(F f) {
        return OnCore(f);
    }
    // Reads through the ext-command helper, not the engine, so it checks what other components
    // would get. hex is overwritten even when the result is false.
    bool Ticket(uint32_t type, std::string& hex) {
        tag_st_buf b;
        bool ok = OnCore([&] { return GetExtCmdHelper()->GetCachedTicket(b, type); });
        hex = Hex(b);
        return ok;
    }
    // The service's answer to a control line, without its "ok ".
    std::string SvcValue(const std::string& line) {
        std::string a = Svc(line);
        // An answer without the "ok " prefix comes back in parentheses, so a comparison with it
        // fails and prints the service's own words.
        return a.rfind("ok ", 0) == 0 ? a.substr(3) : "(" + a + ")";
    }
    // An empty text means either no own record or an empty nickname. Without a record seq is left
    // untouched, so callers set it beforehand.
    std::string OwnLongNickname(uint32_t* seq = nullptr) {
        std::string text;
        RunOnCore([&] {
            tag_user_info* self = GetInfoCenter()->GetUserStore()->FindUserInfo(kUin);
            if (!self) return;
            text = signin_test::U8(self->strLNK);
            if (seq) *seq = self->dwLNKS;
        });
        return text;
    }
};

// ---- long nickname ----

TEST_F(SelfInfo, LongNicknameIsSetAndEveryChangeAnnounced) {
    SignInAccount();
    // The first text holds a non-ASCII letter, so the comparisons also cover the conversion to
    // UTF-8 and back.
    for (const char* text : {"Out hiking \xC3\xBC", "Back again"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Core([&] { return GetSelfInfoEngine()->SetLongNickname(tag_st_stru16(text, -1)); }));
        // Order counts: the result is reported before the change. Events lets the core run once
        // more after the second event, so a surplus one would show here too.
        EXPECT_EQ(Events(2), (std::vector<std::string>{"lnick 1", "lnickchange 10001"}));
        EXPECT_EQ(OwnLongNickname(), text);
        EXPECT_EQ(SvcValue("selfinfo lnick 10001"), text);
    }
    uint32_t seq = 0;
    OwnLongNickname(&seq);
    // Two accepted changes leave the sequence number at 2.
    EXPECT_EQ(seq, 2u);
}

TEST_F(SelfInfo, LongNicknameRefusedByTheServerChangesNothing) {
    SignInAccount();
    ASSERT_TRUE(SvcOk("selfinfo lnick result 3"));
    EXPECT_TRUE(Core([] { return GetSelfInfoEngine()->SetLongNickname(tag_st_stru16("nope", -1)); }));
    // The server's code 3 is not passed on: the notification carries 0 for failure. No change
    // event may follow.
    EXPECT_EQ(Events(1), std::vector<std::string>{"lnick 0"});
    EXPECT_EQ(OwnLongNickname(), "");
}

TEST_F(SelfInfo, LongNicknameTimeOutIsReportedAndATwinRefused) {
    testsupport::LogCapture log;
    SignInAccount();
    // With command 103 unanswered the first request stays pending, which is what makes the engine
    // refuse the second.
    ASSERT_TRUE(SvcOk("cs fault silent 103"));
    EXPECT_TRUE(Core([] { return GetSelfInfoEngine()->SetLongNickname(tag_st_stru16("first", -1)); }));
    EXPECT_FALSE(Core([] { return GetSelfInfoEngine()->SetLongNickname(tag_st_stru16("second", -1)); }));
    EXPECT_TRUE(log.Contains("SelfInfo", "SetLongNickname, IsSending ,not call again..."));
    Step(30000);
    // A single event for two calls: the refused twin is told only through its return value, and
    // the one failure belongs to the first request.
    EXPECT_EQ(Events(1), std::vector<std::string>{"lnick 0"});
    EXPECT_TRUE(log.Contains("SelfInfo", "Set longnickname timeout!!!"));
    EXPECT_EQ(OwnLongNickname(), "");
}

TEST_F(SelfInfo, LongNicknameBeyondTheLengthByteIsNotSent) {
    SignInAccount();
    std::string text(300, 'n');
    EXPECT_FALSE(Core([&] { return GetSelfInfoEngine()->SetLongNickname(tag_st_stru16(text.c_str(), -1)); }));
    // The false above could also come from a failed send, so the service is asked whether anything
    // arrived.
    EXPECT_EQ(Requests(103), 0);
}

// ---- signatures ----

TEST_F(SelfInfo, SignaturesAreReusedWhileFreshAndFetchedAgainAfter) {
    SignInAccount();
    // Entries of types that are skipped come first.
    ASSERT_TRUE(SvcOk("selfinfo sig extra 0503AABBCC00" + std::string("10") + std::string(48, '7')));
    // All three calls run in one core task and join a single fetch. b registers twice, yet must be
    // told only once.
    Sink a, b;
    RunOnCore([&] {
        EXPECT_TRUE(GetSelfInfoEngine()->UpdateSignature(&a));
        EXPECT_TRUE(GetSelfInfoEngine()->UpdateSignature(&b));
        EXPECT_TRUE(GetSelfInfoEngine()->UpdateSignature(&b));
    });
    ASSERT_TRUE(WaitUntil([&] { return a.yes + b.yes >= 2; }));
    // The wait ends at the second answer; this extra pass gives a wrong third one time to arrive
    // before the exact counts are checked.
    LetCorePass();
    EXPECT_EQ(a.yes, 1);
    EXPECT_EQ(b.yes, 1);
    EXPECT_EQ(a.no + b.no, 0);
    EXPECT_EQ(Requests(209), 1);
    EXPECT_EQ(Svc("selfinfo body 209"), "ok 020411");

    // The manual clock does not move by itself, so this is still the time at which the signatures
    // were stored, and the limits below can be checked to the second.
    const int64_t t0 = clock->Time();
    std::string sig17, key4second, key4;
    EXPECT_TRUE(Ticket(TICKET_SIG17, sig17));
    EXPECT_EQ(sig17, Upper(SvcValue("selfinfo sig last17")));
    // Type 4 brings two values: the cached ticket is the second buffer, while GetTicket4 returns
    // the key. The service lists the key first.
    EXPECT_TRUE(Ticket(TICKET_KEY4, key4second));
    tag_st_buf k;
    EXPECT_TRUE(Core([&] { return GetSelfInfoEngine()->GetTicket4(k, TICKET_KEY4); }));
    key4 = Hex(k);
    EXPECT_EQ(Upper(SvcValue("selfinfo sig last4")), key4 + " " + key4second);

    std::string later;
    // The limits are inclusive: age 900 is still fresh and 901 is not. Type 4 outlives type 17 and
    // follows the same rule at 7200 and 7201.
    clock->SetTime(t0 + 900);
    EXPECT_TRUE(Ticket(TICKET_SIG17, later));
    clock->SetTime(t0 + 901);
    EXPECT_FALSE(Ticket(TICKET_SIG17, later));
    clock->SetTime(t0 + 7200);
    EXPECT_TRUE(Ticket(TICKET_KEY4, later));
    EXPECT_TRUE(Core([&] { return GetSelfInfoEngine()->GetTicket4(k, TICKET_KEY4); }));
    clock->SetTime(t0 + 7201);
    EXPECT_FALSE(Ticket(TICKET_KEY4, later));
    EXPECT_FALSE(Core([&] { return GetSelfInfoEngine()->GetTicket4(k, TICKET_KEY4); }));

    // Stale: fetched again, and the new ones are fresh.
    EXPECT_TRUE(Core([&] { return GetSelfInfoEngine()->UpdateSignature(&a); }));
    ASSERT_TRUE(WaitUntil([&] { return a.yes >= 2; }));
    EXPECT_EQ(Requests(209), 2);
    EXPECT_TRUE(Ticket(TICKET_SIG17, later));
    // A different value proves that the new reply replaced the stored signature, rather than the
    // old one merely being marked fresh again.
    EXPECT_NE(later, sig17);
    EXPECT_EQ(later, Upper(SvcValue("selfinfo sig last17")));
}

// Each way a fetch can fail tells every waiting sink false, once, and leaves
// no signature that looks fresh.
TEST_F(SelfInfo, AFailedFetchTellsEveryWaitingSinkOnce) {
    struct Case {
        const char* name;
        std::string control;
        bool timeOut;
    } cases[] = {
        {"result 1", "selfinfo sig result 1", false},
        {"no type-17 entry", "selfinfo sig omit 17", false},
        {"no answer", "cs fault silent 209", true},
    };
    SignInAccount();
    // The service's request count runs on across the cases, so the expected number grows by one
    // for each.
    int fetches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SvcOk(c.control));
        Sink a, b;
        RunOnCore([&] {
            EXPECT_TRUE(GetSelfInfoEngine()->UpdateSignature(&a));
            EXPECT_TRUE(GetSelfInfoEngine()->UpdateSignature(&b));
        });
        ++fetches;
        // Only the silent case needs time to pass; the other two fail as soon as the reply is
        // read.
        if (c.timeOut) Step(30000);
        ASSERT_TRUE(WaitUntil([&] { return a.no + b.no >= 2; }));
        LetCorePass();
        // The sum above would also reach 2 if one sink were told twice, so each is checked by
        // itself.
        EXPECT_EQ(a.no, 1);
        EXPECT_EQ(b.no, 1);
        EXPECT_EQ(a.yes + b.yes, 0);
        EXPECT_EQ(Requests(209), fetches);
        std::string hex;
        EXPECT_FALSE(Ticket(TICKET_SIG17, hex));
        // Both sinks end with this loop pass, so a pointer left in the waiting list would dangle
        // in the next case.
        EXPECT_EQ(Core([] { return GetSelfInfoEngine()->WaitingSinkCount(); }), 0u);
        // Clears the scripted reply, and the next line the silent fault, so that each case fails
        // for its own reason only.
        ASSERT_TRUE(SvcOk("selfinfo reset"));
        ASSERT_TRUE(SvcOk("cs fault none"));
    }
}

TEST_F(SelfInfo, AResultOtherThanZeroKeepsTheSignaturesThere) {
    SignInAccount();
    Sink a;
    RunOnCore([&] { GetSelfInfoEngine()->UpdateSignature(&a); });
    ASSERT_TRUE(WaitUntil([&] { return a.yes >= 1; }));
    std::string before, after;
    ASSERT_TRUE(Ticket(TICKET_SIG17, before));
    ASSERT_TRUE(SvcOk("selfinfo sig result 1"));
    // The stored signature is still fresh, yet this sends a request: UpdateSignature does not look
    // at age. Reuse happens where the signature is read.
    RunOnCore([&] { GetSelfInfoEngine()->UpdateSignature(&a); });
    ASSERT_TRUE(WaitUntil([&] { return a.no >= 1; }));
    EXPECT_TRUE(Ticket(TICKET_SIG17, after));
    EXPECT_EQ(after, before);
}

TEST_F(SelfInfo, AFetchThatCannotBeSentTellsTheSinkAtOnce) {
    // Not signed in: the request cannot go.
    Sink a;
    EXPECT_FALSE(Core([&] { return GetSelfInfoEngine()->UpdateSignature(&a); }));
    // Checked without waiting: the sink is called before UpdateSignature returns, so a caller must
    // be ready for the callback inside its own call.
    EXPECT_EQ(a.no, 1);
    EXPECT_EQ(a.yes, 0);
    EXPECT_EQ(Core([] { return GetSelfInfoEngine()->WaitingSinkCount(); }), 0u);
}

// ---- web-login address ----

TEST_F(SelfInfo, WebLoginAddressCarriesAFreshSignatureAndIsNeverLogged) {
    // Capturing starts before the sign-in, so the check at the end covers every line logged on the
    // way.
    testsupport::LogCapture log;
    SignInAccount();
    // The argument allows a fetch when no fresh signature is held. The address itself arrives
    // through the notification.
    EXPECT_TRUE(Core([] { return GetSelfInfoEngine()->GetMyYloCenterUrl(true); }));
    auto events = Events(1);
    const std::string key = Upper(SvcValue("selfinfo sig last17"));
    // 32 bytes make 64 digits. This also stops the test if SvcValue returned an error text instead
    // of a key.
    ASSERT_EQ(key.size(), 64u);
    const std::string url = "https://id.example.com/yloid?sid=5&ptlang=2052&clientuin=10001&clientkey=" + key;
    EXPECT_EQ(events, std::vector<std::string>{"url 1 " + url});
    // Fresh: no second fetch.
    EXPECT_TRUE(Core([] { return GetSelfInfoEngine()->GetMyYloCenterUrl(false); }));
    EXPECT_EQ(Events(1), std::vector<std::string>{"url 1 " + url});
    EXPECT_EQ(Requests(209), 1);
    // Stale without retry: failure.
    clock->SetTime(clock->Time() + 901);
    // Failure shows twice here, in the return value and in a notification with an empty address.
    EXPECT_FALSE(Core([] { return GetSelfInfoEngine()->GetMyYloCenterUrl(false); }));
    EXPECT_EQ(Events(1), std::vector<std::string>{"url 0 "});
    // Stale with retry, and the fetch fails: failure.
    ASSERT_TRUE(SvcOk("selfinfo sig result 2"));
    // True although the outcome is a failure: the return value says only that a fetch was started,
    // and the notification brings the result.
    EXPECT_TRUE(Core([] { return GetSelfInfoEngine()->GetMyYloCenterUrl(true); }));
    EXPECT_EQ(Events(1), std::vector<std::string>{"url 0 "});

    for (const auto& line : log.Lines()) {
        // The line is raised to upper case first, so a key logged in lower-case digits is found as
        // well.
        EXPECT_EQ(Upper(line.text).find(key), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("clientkey"), std::string::npos) << line.text;
    }
}

TEST(WebLoginUrl, HostIsCheckedAndTheAddressNeverCutShort) {
    // Besides paths, user parts, spaces, queries and fragments, this covers a missing port after
    // the colon, a missing host before it and a port that is not all digits.
    for (const char* bad : {"", "a/b", "x@y", "h:", ":80", "h:8a", "a b", "a?b", "a#b"})
        EXPECT_FALSE(SetWebLoginHost(bad)) << bad;
    // Refused values leave the host as it was. The default is expected here, so no other host may
    // have been set earlier in the process.
    EXPECT_EQ(GetWebLoginHost(), "id.example.com");
    EXPECT_TRUE(SetWebLoginHost("web.test:8443"));
    EXPECT_EQ(GetWebLoginHost(), "web.test:8443");

    tag_st_stru16 out;
    ASSERT_TRUE(BuildMyWebLoginUrl("web.test:8443", 42, tag_st_stru16("ABCD", -1), out));
    EXPECT_EQ(signin_test::U8(out), "https://web.test:8443/yloid?sid=5&ptlang=2052&clientuin=42&clientkey=ABCD");
    // An address without a signature or with uin 0 is refused, not built with an empty field.
    EXPECT_FALSE(BuildMyWebLoginUrl("web.test", 42, tag_st_stru16(), out));
    EXPECT_FALSE(BuildMyWebLoginUrl("web.test", 0, tag_st_stru16("AB", -1), out));
    // 511 characters at most: a longer one is refused whole.
    const std::string fixed = "https://web.test/yloid?sid=5&ptlang=2052&clientuin=42&clientkey=";
    // The fixed part is 64 characters long, so 447 letters reach the limit of 511 exactly and one
    // more passes it. fixed must match the built address character for character for this to hold.
    std::string fits(511 - fixed.size(), 'A');
    ASSERT_TRUE(BuildMyWebLoginUrl("web.test", 42, tag_st_stru16(fits.c_str(), -1), out));
    EXPECT_EQ(out.dwLen, 511u);
    fits.push_back('A');
    EXPECT_FALSE(BuildMyWebLoginUrl("web.test", 42, tag_st_stru16(fits.c_str(), -1), out));
}

// Plain http only for a server on this machine; every other host, however
// much it looks like one, gets https.
TEST(WebLoginUrl, OnlyALoopbackServerGetsPlainHttp) {
    const struct {
        const char* host;
        const char* scheme;
    } cases[] = {
        {"127.0.0.1:8080", "http"},  {"127.255.255.255", "http"},      {"127.0.0.1", "http"},
        {"localhost:80", "http"},    {"id.example.com", "https"},      {"128.0.0.1:80", "https"},
        {"127.0.0.256", "https"},    {"127.0.0.1.example.org", "https"}, {"127.1", "https"},
        {"1270.0.0.1", "https"},     {"localhost.example.org", "https"}, {"126.0.0.1", "https"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebLoginOrigin(c.host), std::string(c.scheme) + "://" + c.host) << c.host;
    tag_st_stru16 out;
    ASSERT_TRUE(BuildMyWebLoginUrl("127.0.0.1:8080", 42, tag_st_stru16("AB", -1), out));
    EXPECT_EQ(signin_test::U8(out), "http://127.0.0.1:8080/yloid?sid=5&ptlang=2052&clientuin=42&clientkey=AB");
    // The group address follows the same scheme rule but has its own path, no sid, and the group
    // number as guin.
    ASSERT_TRUE(BuildGroupWebLoginUrl("127.0.0.1:8080", 42, tag_st_stru16("AB", -1), 7, out));
    EXPECT_EQ(signin_test::U8(out), "http://127.0.0.1:8080/group2?ptlang=2052&clientuin=42&clientkey=AB&guin=7&type=0");
}

}  // namespace
