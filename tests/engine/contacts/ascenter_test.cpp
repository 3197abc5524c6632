// The engine events' fan-out: messages that arrive or leave, the session's
// events, and the network monitor on the manual clock, with recording
// stand-ins for the components above and a recording sender.
#include "engine/contacts/ascenter.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>

#include "engine/contacts/imagetf.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/contacts/buddy_fixture.h"
#include "tests/support/core_calls.h"

namespace {

using buddy_test::FakeSender;
using buddy_test::kSelf;
using Lines = std::vector<std::string>;

constexpr uint64_t kPeer = 30003;
// Larger than 32 bits on purpose: code that cuts the number shows it, as the recent contacts do
// below with 2705032711.
constexpr uint64_t kGroup = 7000000007ull;

// Kind 0 is a buddy message and 1 a group message. An entry equal to MSG_ELEM_SHAKE becomes a
// shake and any other value the text "hi". The elements are handed to the packet and not deleted
// here; the caller owns one reference to the packet and must release it.
ZRMSG::tagMsgPacket* Packet(uint64_t from, uint64_t to, uint32_t kind, std::vector<uint32_t> elems) {
    ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
    p->uSenderUin = from;
    p->uReceiverUin = to;
    p->dwKind = kind;
    for (uint32_t e : elems) {
        if (e == MSG_ELEM_SHAKE) {
            p->AddElem(new tag_msg_elem_shake());
        } else {
            auto* t = new tag_msg_elem_text();
            t->strText = "hi";
            p->AddElem(t);
        }
    }
    return p;
}

// The offline files as the fan-out reaches them, through the dispatcher.
class FileLog : public IOfflineFileCentre {
public:
    bool SendFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Add("Files.Send"); }
    bool ListWaiting() override { return Add("Files.List"); }
    bool RecvFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Add("Files.Recv"); }
    bool CancelSendFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Add("Files.CancelSend"); }
    bool CancelRecvFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Add("Files.CancelRecv"); }
    bool RefuseRecvFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Add("Files.Refuse"); }
    // Hands over the lines and leaves the log empty, so each check sees what happened since the
    // one before.
    Lines Take() {
        Lines out;
        out.swap(m_lines);
        return out;
    }

private:
    // Reports success to the caller, so the fan-out is never turned aside by a failing file job.
    bool Add(const char* s) {
        m_lines.push_back(s);
        return true;
    }
    Lines m_lines;
};

class FanOutTest : public buddy_test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The buddy engine is reached through a global, while the sender belongs to the fixture.
        // TearDown must take the pointer back before the sender is destroyed, and does so before
        // the base class closes down.
        GetBuddyEngine()->SetSender(&sender);
    }
    void TearDown() override {
        sender.DropAll();
        GetBuddyEngine()->SetSender(nullptr);
        StoreFixture::TearDown();
    }
    // Read as a difference around a call, because the tests do not empty the message store between
    // their cases.
    size_t Stored(uint64_t contact) { return GetInfoCenter()->GetMsgStore()->RecentCount(contact); }

    FakeSender sender;
    CAssistantCenter center;
};

// One sender's situation and what must come of it. A handled of true stands for a message that was
// stopped: in those rows nothing is stored and neither hooks nor notes are expected.
struct BuddyMsgCase {
    const char* name;
    int list;  // -1 none, else EUserListKind
    bool session;
    bool buddyFlag;
    std::vector<uint32_t> elems;
    bool handled;
    size_t stored;
    Lines hooks;
    Lines notes;
    bool stranger;  // on the stranger list afterwards
};

TEST_F(FanOutTest, BuddyMessagesAreFilteredStoredAndCounted) {
    const std::string recent = "Recent(30003,1,0)";
    // Every message that is let through marks its sender online for a while.
    const std::string online = "Status(30003)";
    // The black list wins even over the buddy flag. A buddy passes without flag or session;
    // anybody else needs one of the two, and being on the stranger list does not replace them. The
    // flag also puts an unlisted sender on the stranger list, with a notice of it, whereas a
    // session does not. A lone shake counts as recent contact but is not stored; with a text
    // beside it the message is.
    const std::vector<BuddyMsgCase> cases = {
        {"black-listed sender", kUserListBlack, false, true, {1}, true, 0, {}, {}, false},
        {"no list, no flag, no session", -1, false, false, {1}, true, 0, {}, {}, false},
        {"no list, a session", -1, true, false, {1}, false, 1, {recent}, {online}, false},
        {"no list, the buddy flag", -1, false, true, {1}, false, 1, {recent}, {"Stranger(30003,0)", online}, true},
        {"a buddy, one shake", kUserListBuddy, false, false, {MSG_ELEM_SHAKE}, false, 0, {recent}, {online}, false},
        {"a buddy, a shake and text", kUserListBuddy, false, false, {MSG_ELEM_SHAKE, 1}, false, 1, {recent}, {online},
         false},
        {"a stranger, the buddy flag", kUserListStranger, false, true, {1}, false, 1, {recent}, {online}, true},
        {"a stranger, no flag, no session", kUserListStranger, false, false, {1}, true, 0, {}, {}, true},
    };
    for (const BuddyMsgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh account for every case.
        Users()->SetList(kUserListBuddy, {});
        Users()->SetList(kUserListStranger, {});
        Users()->SetList(kUserListBlack, {});
        Users()->EraseUsersIf([](uint64_t) { return false; });
        // A list of -1 leaves the sender without list and without user record, which is how a
        // message from an unknown user starts.
        if (c.list >= 0) {
            Users()->AddToList(EUserListKind(c.list), kPeer);
            Users()->GetOrCreateUserInfo(kPeer);
        }
        hooks.sessions.clear();
        if (c.session) hooks.sessions.insert(uint32_t(kPeer));
        hooks.Take();
        notify.Take();
        sender.DropAll();

        // Taken before the call since messages of earlier cases are still in the store.
        const size_t before = Stored(kPeer);
        ZRMSG::tagMsgPacket* p = Packet(kPeer, kSelf, 0, c.elems);
        // Starts as false, so the rows that expect true prove that the call set it.
        bool handled = false;
        tag_st_buf block;
        center.asBuddyMsgCome(p, c.buddyFlag, 1265, 4, block, handled, true);
        p->UnlockRelease();
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(Stored(kPeer) - before, c.stored);
        EXPECT_EQ(hooks.Take(), c.hooks);
        // The whole list is compared in order: the stranger notice has to come before the status
        // one.
        EXPECT_EQ(notify.Take(), c.notes);
        EXPECT_EQ(Users()->IsStranger(kPeer), c.stranger);
    }
}

TEST_F(FanOutTest, AKnownSendersConnectionValuesAreUpdatedWithoutASession) {
    Users()->AddToList(kUserListStranger, kPeer);
    // A record with an older value must exist, otherwise a changed value could not be told from a
    // new one.
    Users()->GetOrCreateUserInfo(kPeer)->sClientVer = 100;
    ZRMSG::tagMsgPacket* p = Packet(kPeer, kSelf, 0, {1});
    bool handled = false;
    tag_st_buf block;
    center.asBuddyMsgCome(p, true, 1300, 4, block, handled, false);
    EXPECT_EQ(User(kPeer)->sClientVer, 100);  // no update flag
    // The same packet again with the last argument true: now 100 gives way to 1300. The packet is
    // released once, after both calls.
    center.asBuddyMsgCome(p, true, 1300, 4, block, handled, true);
    EXPECT_EQ(User(kPeer)->sClientVer, 1300);
    p->UnlockRelease();
}

// A group message may trigger one refresh at most: an unknown group is added, a group without card
// time gets its member update, and one whose stored sequence differs from the 5 in the message
// gets its base update.
TEST_F(FanOutTest, GroupMessages) {
    CInfoGroup* groups = GetInfoCenter()->GetGroupStore();
    struct Case {
        const char* name;
        bool stored;      // the group is in the store
        uint8_t flags;
        uint32_t cardTime;
        uint32_t seq;
        bool handled;
        size_t messages;
        Lines hooks;
        Lines notes;
    };
    // The recent contacts receive the low 32 bits of the group number: 7000000007 - 4294967296 =
    // 2705032711. The group calls carry the number in full.
    const std::string recent = "Recent(2705032711,2,0)";
    // Flag 0x40 stops the message before storing. The row without card time has the matching
    // sequence 5, and the row with sequence 4 has a card time, so each refresh is seen with one
    // cause alone.
    const std::vector<Case> cases = {
        {"masked", true, 0x40, 1, 5, true, 0, {}, {}},
        {"unknown group", false, 0, 0, 0, false, 1, {recent, "Groups.Add(7000000007,12,3,30003)"},
         {"GroupList(7000000007,0)"}},
        {"no member cards yet", true, 0, 0, 5, false, 1, {recent, "Groups.UpdateA(7000000007)"}, {}},
        {"another information sequence", true, 0, 1, 4, false, 1, {recent, "Groups.UpdateBase(7000000007)"}, {}},
        {"up to date", true, 0, 1, 5, false, 1, {recent}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A group left from the row before would turn the unknown-group case into a known one.
        groups->RemoveGroup(kGroup);
        const size_t before = Stored(kGroup);
        if (c.stored) {
            tag_group_info* g = groups->GetOrCreateGroupInfo(kGroup);
            g->cUFLAG = c.flags;
            g->dwMemCardTime = c.cardTime;
            g->dwSEQ = c.seq;
        }
        hooks.Take();
        notify.Take();
        ZRMSG::tagMsgPacket* p = Packet(kPeer, kGroup, 1, {1});
        bool handled = false;
        // For an unknown group the values 12 and 3 travel on into Groups.Add together with the
        // sender; the 5 is what the stored sequence is compared with.
        center.asGroupMsgCome(p, 12, 3, 5, handled);
        p->UnlockRelease();
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(Stored(kGroup) - before, c.messages);
        EXPECT_EQ(hooks.Take(), c.hooks);
        EXPECT_EQ(notify.Take(), c.notes);
    }
    // A buddy packet is no group message; a send failure of a group that still exists changes nothing.
    ZRMSG::tagMsgPacket* p = Packet(kPeer, kGroup, 0, {1});
    bool handled = false;
    center.asGroupMsgCome(p, 12, 3, 5, handled);
    p->UnlockRelease();
    center.asGroupMsgSendFail(kGroup, false);
    // Covers both calls above, the packet of kind 0 and the failed send with false: neither may
    // leave a trace.
    EXPECT_TRUE(hooks.Take().empty());
    center.asGroupMsgSendFail(kGroup, true);
    EXPECT_EQ(hooks.Take(), Lines{"Groups.Delete(7000000007)"});
    // The group now stands in the second place of the notice; when it was added it stood in the
    // first.
    EXPECT_EQ(notify.Take(), Lines{"GroupList(0,7000000007)"});
}

// The own status is looked up in the user store, so a missing record refuses the send just as an
// offline one does.
TEST_F(FanOutTest, SendingNeedsTheOwnStatusOnline) {
    ZRMSG::tagMsgPacket* p = Packet(kSelf, kPeer, 0, {1});
    bool handled = false;
    EXPECT_FALSE(center.asSendMsg(p, handled));  // no own record
    Users()->GetOrCreateUserInfo(kSelf)->nStatus = kUserStatusOffline;
    EXPECT_FALSE(center.asSendMsg(p, handled));
    Users()->GetOrCreateUserInfo(kSelf)->nStatus = kUserStatusOnline;
    EXPECT_TRUE(center.asSendMsg(p, handled));
    EXPECT_FALSE(handled);
    // Stored under the receiver, since for a message of one's own the contact is the other side.
    // The two refused attempts stored nothing, which is why the count is 1.
    EXPECT_EQ(Stored(kPeer), 1u);
    p->UnlockRelease();
    // A lone shake is not stored, but the recent contacts hear of it.
    hooks.Take();
    ZRMSG::tagMsgPacket* shake = Packet(kSelf, kPeer, 0, {MSG_ELEM_SHAKE});
    EXPECT_TRUE(center.asSendMsg(shake, handled));
    shake->UnlockRelease();
    EXPECT_EQ(Stored(kPeer), 1u);
    EXPECT_EQ(hooks.Take(), Lines{"Recent(30003,1,0)"});
}

TEST_F(FanOutTest, TheSessionEventsReachTheBuddyEngineAndTheOthers) {
    FileLog files;
    tag_media_centres centres;
    // The offline-file centre is a local object reached through a global dispatcher. It has to be
    // taken out again at the end of the test, before the object goes out of scope.
    centres.pOfflineFile = &files;
    GetImageTF()->SetCentres(centres);
    SetLoginServerTime(0);
    center.asLoginOK(10, 300, 0);
    // The files waiting for the account are asked for.
    EXPECT_EQ(files.Take(), Lines{"Files.List"});
    // Teams, statuses, base information (with the own details), VAS flags.
    EXPECT_EQ(sender.Pending(CMD_BUDDY_UPDATETEAM), 1u);
    // A count of one for each command also shows that the login does not ask for the same thing
    // twice.
    EXPECT_EQ(sender.Pending(CMD_BUDDY_QUERYSTATUS), 1u);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_BASEINFO), 1u);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_DETAILINFO), 1u);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_VASFLAG), 1u);
    // The first argument of the login becomes the own status.
    EXPECT_EQ(User(kSelf)->nStatus, 10);
    EXPECT_EQ(hooks.Take(), Lines{"Report.Init"});
    sender.DropAll();
    notify.Take();

    // An unchanged list with no buddies: the shell hears of it; refreshes go by time.
    center.asGetUinListOK(false, {}, {}, false);
    EXPECT_EQ(notify.Take(), Lines{"BuddyList"});
    EXPECT_EQ(hooks.Take(), (Lines{"Groups.UpdateInfo", "Recent.UpdateAll(10000)"}));
    // A received list takes the bytes that came with it.
    center.asUinListBuddies({{20, 1, 8}});
    // The byte 8 for user 20 was delivered before the list and is applied when the list comes in.
    // User 21 is on the list but had no such byte and ends with 0.
    center.asGetUinListOK(true, {20, 21}, {kGroup}, false);
    EXPECT_EQ(User(20)->cCF, 8);
    EXPECT_EQ(User(21)->cCF, 0);
    EXPECT_EQ(notify.Take(), Lines{"BuddyList"});
    // The received groups are reset before the group information is refreshed; the unchanged list
    // above skipped the reset.
    EXPECT_EQ(hooks.Take(), (Lines{"Groups.Reset(7000000007,0)", "Groups.UpdateInfo", "Recent.UpdateAll(10000)"}));

    center.asSelfChangeStatus(20);
    EXPECT_EQ(User(kSelf)->nStatus, 20);
    // Status 20 counts as going offline here: the group timers and the report stop, and the file
    // jobs are cancelled, as the file log shows further down.
    EXPECT_EQ(hooks.Take(), (Lines{"Groups.StopTimers", "Report.Stop"}));
    notify.Take();
    center.asNetBroken();
    EXPECT_EQ(notify.Take(), (Lines{"Status(10001)", "NetworkBroken"}));
    // Going offline and the broken network stopped every file job, and listed nothing.
    EXPECT_EQ(files.Take(), (Lines{"Files.CancelSend", "Files.CancelRecv", "Files.CancelSend", "Files.CancelRecv"}));
    GetImageTF()->SetCentres(tag_media_centres());
}

// ---- network monitor ----

std::atomic<uint32_t> g_address{0};
// The monitor's source of the address, replaced by a value the test sets. Zero means there is no
// address, and the return value says so.
bool TestAddress(uint32_t& out) {
    out = g_address.load();
    return out != 0;
}

// Counts broken networks and ignores the other events. The counter is atomic because in the last
// test the monitor runs on the core thread while the test thread reads it.
class RecordingEvents : public ISessionEvents {
public:
    void asLoginOK(uint32_t, uint16_t, uint32_t) override {}
    void asSelfChangeStatus(uint16_t) override {}
    void asNetBroken() override { ++broken; }
    void asGetUinListOK(bool, const std::vector<uint64_t>&, const std::vector<uint64_t>&, bool) override {}
    std::atomic<int> broken{0};
};

TEST(NetMonitor, ALostAddressIsReportedOnceAsABrokenNetwork) {
    testsupport::ScopedManualClock clock;
    RecordingEvents events;
    auto* monitor = new CWeakFinal<CNetMonitor>(&TestAddress, &events);
    // Moving the clock does not run a timer by itself, so the queue is run until it has nothing
    // due. A report is therefore complete when this returns.
    auto runDue = [&](uint32_t ms) {
        clock->Advance(ms);
        while (CMsgTimerQueue::Instance()->RunOnce(0)) {
        }
    };
    g_address = 0x0100000A;
    monitor->Start();
    ASSERT_TRUE(monitor->IsWatching());
    runDue(5000);
    EXPECT_EQ(events.broken, 0);
    // The address goes between two checks: one report, and the watch ends.
    g_address = 0;
    // The check comes every 5000 ms. The first found the address unchanged; 4999 ms later the loss
    // is still unseen, and one more millisecond brings the second check and the report.
    runDue(4999);
    EXPECT_EQ(events.broken, 0);
    runDue(1);
    EXPECT_EQ(events.broken, 1);
    EXPECT_FALSE(monitor->IsWatching());
    g_address = 0x0200000A;
    // Four intervals with an address present again: the watch does not take itself up once it has
    // ended, so the count stays at 1.
    runDue(20000);
    EXPECT_EQ(events.broken, 1);
    delete monitor;
}

TEST(NetMonitor, WithoutAnAddressNothingIsWatched) {
    testsupport::ScopedManualClock clock;
    RecordingEvents events;
    auto* monitor = new CWeakFinal<CNetMonitor>(&TestAddress, &events);
    g_address = 0;
    // Taken before Start and compared after it: without an address no timer may be left in the
    // queue.
    const size_t timers = CMsgTimerQueue::Instance()->TimerCount();
    monitor->Start();
    EXPECT_FALSE(monitor->IsWatching());
    EXPECT_EQ(CMsgTimerQueue::Instance()->TimerCount(), timers);
    g_address = 0x0100000A;
    // An address that appears later is not noticed, because it was looked for at Start and no
    // check is running.
    clock->Advance(60000);
    while (CMsgTimerQueue::Instance()->RunOnce(0)) {
    }
    EXPECT_EQ(events.broken, 0);
    delete monitor;
}

// The system's address is not looked at on a timer: the monitor hears the
// system's notice of a change, with the clock standing still. The test runs in
// a network of its own (it needs the right to make one), where it gives the
// loopback interface an address and takes it away again; an address added
// beside the watched one changes nothing.
TEST(NetMonitor, TheSystemsAddressChangesAreHeardWithoutPolling) {
    // The calling thread moves into the new network and stays there, and the commands started from
    // it see the same network.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own can be made here";
    // True when the command exits with 0; its output is thrown away.
    auto ip = [](const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; };
    // In a new network the loopback interface starts out down.
    ASSERT_TRUE(ip("link set lo up"));
    ASSERT_TRUE(ip("addr add 10.9.8.7/32 dev lo"));
    ::unsetenv("CAMVALE_LOCAL_IPV4");
    testsupport::ScopedManualClock clock;
    // Has to follow the unshare: a thread inherits the network of the one that creates it, so a
    // core thread started here watches the loopback interface changed by this test.
    testsupport::EnsureCoreThread();
    RecordingEvents events;
    CNetMonitor* monitor = nullptr;
    size_t timers = 0;
    testsupport::RunOnCore([&] {
        // Without an address function the monitor reads the system's own address and listens for
        // changes; with one, as in the tests above, it checks on a timer.
        monitor = new CWeakFinal<CNetMonitor>(nullptr, &events);
        timers = CMsgTimerQueue::Instance()->TimerCount();
        monitor->Start();
    });
    ASSERT_TRUE(monitor->IsWatching());
    // The constant holds the four octets from first to last, and htonl brings them into the
    // network order in which the monitor keeps the address.
    EXPECT_EQ(monitor->WatchedIP(), htonl(0x0A090807));
    EXPECT_TRUE(monitor->IsListening());
    // No timer was added, so a later report can come from the system's notice alone.
    EXPECT_EQ(CMsgTimerQueue::Instance()->TimerCount(), timers);

    ASSERT_TRUE(ip("addr add 10.9.8.9/32 dev lo"));
    // Gives the core thread time to handle the notice. Without it the count of 0 could mean that
    // the notice had not been read yet.
    testsupport::LetCorePass();
    EXPECT_EQ(events.broken.load(), 0);
    bool watching = false;
    // The state belongs to the core thread, so it is read there and handed back.
    testsupport::RunOnCore([&] { watching = monitor->IsWatching(); });
    EXPECT_TRUE(watching);

    ASSERT_TRUE(ip("addr del 10.9.8.7/32 dev lo"));
    // The notice arrives at a moment the test cannot fix, so it waits for a first report. After
    // another pass of the core thread the exact count shows that no second one followed.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return events.broken.load() >= 1; }));
    testsupport::LetCorePass();
    EXPECT_EQ(events.broken.load(), 1);
    testsupport::RunOnCore([&] {
        EXPECT_FALSE(monitor->IsWatching());
        EXPECT_FALSE(monitor->IsListening());
        // Deleted on the thread that made and started it, after the checks that the watch and the
        // listening have ended.
        delete monitor;
    });
}

}  // namespace
