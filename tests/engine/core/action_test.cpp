/*
 * Checks how calls cross threads, with a probe engine whose requests belong on the core thread and
 * a probe front whose notifications belong off it. A method called on the wrong side packs its
 * arguments into a tag_ac_ record and posts it; the receiver's OnMsg or the window procedure runs
 * the record, whose Execute calls the same method again, this time on the right side. Calls are
 * logged under a mutex with the thread they ran on. Requests posted before StartCore wait in the
 * queue. The failure tests cover full queues, dead receivers and absent windows, where records
 * must still be destroyed and synchronous callers released.
 */
#include "engine/core/action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/imcore.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "tests/support/testsupport.h"

namespace {

// A record the calls carry by counted reference; counts the live ones.
struct tag_probe_record : tag_st_obj {
    // Atomic because the last reference may be dropped on the core thread while the test reads the
    // count.
    static std::atomic<int> alive;
    explicit tag_probe_record(int v) : value(v) { ++alive; }
    ~tag_probe_record() override { --alive; }
    int value;
};
std::atomic<int> tag_probe_record::alive{0};

// Raised by the SetName and Nested records only, so it tells how many of those calls had to cross
// threads.
std::atomic<int> g_recordsMade{0};

// ---- the engine side: requests run on the core thread ----

class CProbeEngine : public CMsgProcSafe {
public:
    // The data of a posted message is the record itself; ac_run_posted runs its Execute on the
    // thread that dispatches the message.
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) override { ac_run_posted(dwMsg, data); }

    // Asynchronous request: copies the text, holds the record.
    bool SetName(const tag_st_str& name, tag_probe_record* pRecord);
    // Asynchronous request that asks for another one while it runs.
    bool Nested(int n);
    // Synchronous request: the sum, answered by the core thread.
    uint8_t Sum(uint8_t a, uint8_t b);
    // Holds the core thread until the gate opens.
    bool Hold(std::shared_ptr<CZREvent> gate, std::shared_ptr<CZREvent> holding);

    struct Call {
        std::string name;
        int value;
        // The thread the body ran on, not the one that asked.
        uint32_t threadId;
    };
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    CZREvent done;
    // How many logged calls set done. The core thread reads it without a lock shared with the
    // tests, so it is set before the calls to be waited for are posted.
    int expected = 1;

private:
    void Record(const std::string& name, int value) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back({name, value, os::CurrentThreadId()});
        if (int(calls_.size()) >= expected) done.Set();
    }
    std::mutex mu_;
    std::vector<Call> calls_;
};

struct tag_ac_SetName : tag_ac_base {
    tag_ac_SetName(CProbeEngine* e, const tag_st_str& name, tag_probe_record* rec)
        : tag_ac_base("SetName", &Execute, e), strName(name), pRecord(rec) {
        ++g_recordsMade;
        // Taken on the calling thread before the record is posted, so the caller may release its
        // own reference as soon as SetName returns.
        if (pRecord) pRecord->AddRefRdLock();
    }
    ~tag_ac_SetName() override {
        // In the destructor rather than in Execute, so the reference is also given back when the
        // record is refused or dropped without running.
        if (pRecord) pRecord->UnlockRelease();
    }
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_SetName*>(p);
        // Now on the core thread, so SetName skips its posting branch and does the work.
        static_cast<CProbeEngine*>(r->m_pTarget)->SetName(r->strName, r->pRecord);
    }
    tag_st_str strName;
    tag_probe_record* pRecord;
};

bool CProbeEngine::SetName(const tag_st_str& name, tag_probe_record* pRecord) {
    // Off the core thread, true means the record was queued, not that it ran. ac_post_core takes
    // the record over, also when it refuses it.
    if (!IsOnCoreThread()) return ac_post_core(new tag_ac_SetName(this, name, pRecord), this);
    Record(name.c_str(), pRecord ? pRecord->value : -1);
    return true;
}

struct tag_ac_Nested : tag_ac_base {
    tag_ac_Nested(CProbeEngine* e, int v) : tag_ac_base("Nested", &Execute, e), n(v) { ++g_recordsMade; }
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_Nested*>(p);
        static_cast<CProbeEngine*>(r->m_pTarget)->Nested(r->n);
    }
    int n;
};

// Nested(2) logs begin 2, 1, 0 and then end 0, 1, 2: six entries from one posted record, because
// the inner calls are already on the core thread.
bool CProbeEngine::Nested(int n) {
    if (!IsOnCoreThread()) return ac_post_core(new tag_ac_Nested(this, n), this);
    Record("nested-begin", n);
    if (n > 0) Nested(n - 1);  // on the core thread: runs right here
    Record("nested-end", n);
    return true;
}

struct tag_ac_Sum : tag_ac_sync {
    tag_ac_Sum(CProbeEngine* e, uint8_t x, uint8_t y) : tag_ac_sync("Sum", &Execute, e), a(x), b(y) {}
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_Sum*>(p);
        // Answer passes the sum to the caller blocked in ac_call_sync. A record destroyed without
        // it releases that caller with 0.
        r->Answer(static_cast<CProbeEngine*>(r->m_pTarget)->Sum(r->a, r->b));
    }
    uint8_t a, b;
};

// A failed call also returns 0, so the tests pick operands whose real sum is not 0. The sum is cut
// to eight bits: 200 and 100 would give 44.
uint8_t CProbeEngine::Sum(uint8_t a, uint8_t b) {
    if (!IsOnCoreThread()) return ac_call_sync(new tag_ac_Sum(this, a, b), this);
    return uint8_t(a + b);
}

struct tag_ac_Hold : tag_ac_base {
    tag_ac_Hold(CProbeEngine* e, std::shared_ptr<CZREvent> g, std::shared_ptr<CZREvent> h)
        : tag_ac_base("Hold", &Execute, e), gate(std::move(g)), holding(std::move(h)) {}
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_Hold*>(p);
        static_cast<CProbeEngine*>(r->m_pTarget)->Hold(r->gate, r->holding);
    }
    // Shared, so the events outlive a test that returns early while the core thread is still using
    // them.
    std::shared_ptr<CZREvent> gate, holding;
};

bool CProbeEngine::Hold(std::shared_ptr<CZREvent> gate, std::shared_ptr<CZREvent> holding) {
    if (!IsOnCoreThread()) return ac_post_core(new tag_ac_Hold(this, gate, holding), this);
    // Set before the wait: it tells the test that the core thread is occupied and that this
    // request has left the queue. After the wait it would come too late to be of use.
    holding->Set();
    gate->Wait();
    return true;
}

// ---- the front side: notifications reach the UI thread ----

class CProbeFront {
public:
    // On the UI thread, once.
    void CreateNotifierWnd() {
        // Messages of a window are handled by the thread that created it, so the first call
        // decides where notifications arrive.
        if (m_hNotifier) return;
        m_hNotifier = os::CreateHiddenWindow("zrimntfier", "zrimntfier",
                                             [](os::WindowHandle h, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
                                                 // Records come first; WM_USER is the tests' signal
                                                 // to end the message loop, and the rest goes to the
                                                 // default procedure.
                                                 if (ac_run_window_msg(m, lp)) return 0;
                                                 if (m == os::WM_USER) os::PostQuitMessage(0);
                                                 return os::DefWindowProc(h, m, wp, lp);
                                             });
    }
    bool OnEvent(int n, const tag_st_stru16& text);

    struct Seen {
        int n;
        std::u16string text;
        uint32_t threadId;
    };
    std::vector<Seen> SeenList() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    // Zero until the window exists; posts to it are refused until then.
    os::WindowHandle m_hNotifier = 0;

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};

struct tag_ac_OnEvent : tag_ac_base {
    tag_ac_OnEvent(CProbeFront* f, int v, const tag_st_stru16& t) : tag_ac_base("OnEvent", &Execute, f), n(v), text(t) {}
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_OnEvent*>(p);
        static_cast<CProbeFront*>(r->m_pTarget)->OnEvent(r->n, r->text);
    }
    int n;
    tag_st_stru16 text;
};

// The reverse of the engine's test: only the core thread posts, and any other thread, the UI
// thread or not, runs the body directly.
bool CProbeFront::OnEvent(int n, const tag_st_stru16& text) {
    if (IsOnCoreThread()) return ac_post_window(m_hNotifier, new tag_ac_OnEvent(this, n, text));
    std::lock_guard<std::mutex> g(mu_);
    // An empty text may have a null pStr, which a u16string must not be built from; the length
    // comes from dwLen.
    seen_.push_back({n, std::u16string(text.pStr ? text.pStr : u"", text.dwLen), os::CurrentThreadId()});
    return true;
}

// Raises count notifications on the core thread.
struct tag_ac_Raise : tag_ac_base {
    // The front is the target of the calls but cannot receive core messages, so a test posts this
    // record to a ProcProxy.
    tag_ac_Raise(CProbeFront* f, int c) : tag_ac_base("Raise", &Execute, f), count(c) {}
    static void Execute(tag_ac_base* p) {
        auto* r = static_cast<tag_ac_Raise*>(p);
        for (int i = 0; i < r->count; ++i) {
            tag_st_stru16 text(("event " + std::to_string(i)).c_str(), -1);
            r->results.push_back(static_cast<CProbeFront*>(r->m_pTarget)->OnEvent(i, text));
        }
        // Hands over what each post returned, which says nothing yet about delivery on the UI
        // thread.
        r->done->set_value(r->results);
    }
    int count;
    std::vector<bool> results;
    // Belongs to the test: it must be set before the record is posted and outlive its run.
    std::promise<std::vector<bool>>* done = nullptr;
};

class ProcProxy : public CMsgProcSafe {
public:
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) override { ac_run_posted(dwMsg, data); }
};

class Marshalling : public testing::Test {
protected:
    // Zero from cskt_init means the core thread did not start.
    void StartCore() { ASSERT_NE(cskt_init(), 0u); }
    testsupport::ScopedManualClock clock_;
    CWeakFinal<CProbeEngine> engine_;
};

// ---- tests ----

TEST_F(Marshalling, ARequestFromAnotherThreadRunsOnTheCoreThreadWithItsOwnCopies) {
    StartCore();
    {
        auto name = std::make_unique<tag_st_str>("alice");
        auto* rec = new tag_probe_record(7);
        // The text and the record are both let go right after this, so the request can only
        // succeed on its own copy and its own reference.
        EXPECT_TRUE(engine_.SetName(*name, rec));
        // The caller lets go of both at once; the record keeps what it needs.
        name.reset();
        rec->UnlockRelease();
    }
    ASSERT_TRUE(engine_.done.Wait(10000));
    auto calls = engine_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "alice");
    EXPECT_EQ(calls[0].value, 7);
    EXPECT_EQ(calls[0].threadId, GetCoreThreadId());
    EXPECT_NE(calls[0].threadId, os::CurrentThreadId());
    // The record released its reference after running.
    for (int i = 0; i < 1000 && tag_probe_record::alive; ++i) os::RealSleep(1);
    // done is set inside Record, before the action record is destroyed, so the count may reach 0
    // slightly later; the loop above allows for that.
    EXPECT_EQ(tag_probe_record::alive, 0);
}

TEST_F(Marshalling, ARequestOnTheCoreThreadRunsAtOnceWithoutARecord) {
    StartCore();
    // Three levels, each logging a begin and an end.
    engine_.expected = 6;
    g_recordsMade = 0;
    ASSERT_TRUE(engine_.Nested(2));
    ASSERT_TRUE(engine_.done.Wait(10000));
    EXPECT_EQ(g_recordsMade, 1);  // only the crossing from this thread
    std::vector<int> order;
    // Ends are shifted by 10 to tell them from begins. Had the inner calls been queued instead of
    // run in place, the list would read 2, 12, 1, 11, 0, 10.
    for (const auto& c : engine_.Calls()) order.push_back(c.name == "nested-begin" ? c.value : 10 + c.value);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0, 10, 11, 12}));
}

TEST_F(Marshalling, SynchronousRequestsGetTheCoreThreadsAnswer) {
    StartCore();
    EXPECT_EQ(engine_.Sum(40, 2), 42);
    std::vector<std::future<uint8_t>> results;
    // Eight callers wait at once, each for a different sum, so an answer given to the wrong caller
    // would show.
    for (uint8_t i = 0; i < 8; ++i) results.push_back(std::async(std::launch::async, [this, i] { return engine_.Sum(i, 100); }));
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), 100 + i);
}

TEST_F(Marshalling, CallsBeforeTheCoreThreadStarts) {
    // A synchronous request returns failure at once instead of waiting for ever.
    EXPECT_EQ(GetCoreThreadId(), 0u);
    // Nobody could answer yet, so the call gives the failure value 0 instead of 3.
    EXPECT_EQ(engine_.Sum(1, 2), 0);

    // Asynchronous ones are queued and run in posting order once it starts.
    engine_.expected = 3;
    // True although no core thread exists: the queue accepts records before there is a thread to
    // run them.
    for (const char* n : {"one", "two", "three"}) EXPECT_TRUE(engine_.SetName(n, nullptr));
    EXPECT_TRUE(engine_.Calls().empty());
    StartCore();
    ASSERT_TRUE(engine_.done.Wait(10000));
    auto calls = engine_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "one");
    EXPECT_EQ(calls[1].name, "two");
    EXPECT_EQ(calls[2].name, "three");
    EXPECT_EQ(engine_.Sum(1, 2), 3);
}

TEST_F(Marshalling, AFullCoreQueueRefusesRequestsAndSaysSo) {
    StartCore();
    auto gate = std::make_shared<CZREvent>();
    auto holding = std::make_shared<CZREvent>();
    ASSERT_TRUE(engine_.Hold(gate, holding));
    ASSERT_TRUE(holding->Wait(10000));  // the core thread is stuck in the request

    // Receives the messages that fill the queue; their data is 0, so they carry no record to run.
    CWeakFinal<ProcProxy> filler;
    int posted = 0;
    while (cmsg_post(0x9999, 0, 0, &filler)) ++posted;
    // A post is refused only once the count is above the limit, so one more than kMaxWaiting gets
    // in.
    EXPECT_EQ(posted, int(CMsgTimerQueue::kMaxWaiting) + 1);

    auto* rec = new tag_probe_record(1);
    EXPECT_FALSE(engine_.SetName("refused", rec));
    rec->UnlockRelease();
    // No polling here: the refusing call destroys the record on this thread before it returns.
    EXPECT_EQ(tag_probe_record::alive, 0);  // the refused record was destroyed with its reference

    // A synchronous request does not wait for an answer that cannot come.
    EXPECT_EQ(engine_.Sum(2, 3), 0);

    // Frees the core thread, which then works through the fillers and makes room.
    gate->Set();
    engine_.expected = 1;
    // Once the queue has room again, requests go through.
    for (int i = 0; i < 10000 && !engine_.SetName("later", nullptr); ++i) os::RealSleep(1);
    // The loop above stops at the first accepted request, so "later" is logged once.
    ASSERT_TRUE(engine_.done.Wait(10000));
    EXPECT_EQ(engine_.Calls().back().name, "later");
    EXPECT_EQ(engine_.Sum(2, 3), 5);
}

TEST_F(Marshalling, ASynchronousRecordDroppedUnansweredReleasesItsCaller) {
    StartCore();
    // A receiver that never runs records: the queue destroys each one after OnMsg.
    class Dropper : public CMsgProcSafe {
    public:
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {}
    };
    CWeakFinal<Dropper> dropper;
    // The message goes to the dropper while the record targets the engine. Running it would have
    // answered 2, so 0 shows that destroying it released the caller.
    EXPECT_EQ(ac_call_sync(new tag_ac_Sum(&engine_, 1, 1), &dropper), 0);
}

// The request's receiver is destroyed while the request waits in the queue:
// the message owns the record, so the record is destroyed and its caller
// answered 0 instead of waiting for ever.
TEST_F(Marshalling, ASynchronousCallerIsReleasedWhenItsReceiverDiesBeforeDispatch) {
    StartCore();
    auto gate = std::make_shared<CZREvent>();
    auto holding = std::make_shared<CZREvent>();
    ASSERT_TRUE(engine_.Hold(gate, holding));
    ASSERT_TRUE(holding->Wait(10000));  // nothing is dispatched meanwhile

    // A bare pointer, because the receiver has to die at a chosen moment, between the post and the
    // dispatch.
    auto* receiver = new CWeakFinal<ProcProxy>;
    // Shared with the caller thread, which may be detached and outlive the test. The result starts
    // at -1 so that an answer of 0 can be told from none.
    struct Outcome {
        CZREvent done;
        std::atomic<int> result{-1};
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread caller([this, receiver, outcome] {
        outcome->result.store(ac_call_sync(new tag_ac_Sum(&engine_, 1, 2), receiver));
        outcome->done.Set();
    });
    while (CMsgTimerQueue::Instance()->WaitingCount() < 1) std::this_thread::yield();
    // The wait above makes sure the record is queued before its receiver goes. The Hold request
    // has already been dispatched, so the one waiting is the synchronous call.
    delete receiver;
    // Opened only after the delete, so the dispatch is certain to meet a dead receiver.
    gate->Set();
    if (!outcome->done.Wait(20000)) {
        // Destroying a thread object that is still joinable would terminate the program, so it is
        // given up before the test fails.
        caller.detach();  // stuck for good: the program must not hang on it
        FAIL() << "the synchronous caller was never released";
    }
    caller.join();
    EXPECT_EQ(outcome->result.load(), 0);
}

TEST_F(Marshalling, NotificationsFromTheCoreThreadReachTheUiThreadInOrder) {
    StartCore();
    CProbeFront front;
    std::promise<uint32_t> uiReady;
    std::thread ui([&] {
        front.CreateNotifierWnd();
        front.CreateNotifierWnd();  // no second window
        // Sent after the window is made, so the test thread can read m_hNotifier and raise events
        // once it has the id.
        uiReady.set_value(os::CurrentThreadId());
        os::RunMessageLoop();
    });
    const uint32_t uiThread = uiReady.get_future().get();
    EXPECT_EQ(os::FindWindow("zrimntfier", "zrimntfier"), front.m_hNotifier);

    constexpr int kCount = 300;
    std::promise<std::vector<bool>> raised;
    auto* raise = new tag_ac_Raise(&front, kCount);
    raise->done = &raised;
    // Receives the Raise record; it has to stay alive until that record has run, or the promise
    // would never be fulfilled.
    CWeakFinal<ProcProxy> proxy;
    ASSERT_TRUE(ac_post_core(raise, &proxy));
    std::vector<bool> results = raised.get_future().get();
    EXPECT_EQ(results, std::vector<bool>(kCount, true));

    // Every queued notification reaches the UI thread (at least the count
    // here, exactly the count below)...
    for (int i = 0; i < 10000 && front.SeenList().size() < size_t(kCount); ++i) os::RealSleep(1);
    ASSERT_GE(front.SeenList().size(), size_t(kCount));
    // ...and one raised off the core thread is delivered before the call returns.
    tag_st_stru16 direct("direct", -1);
    // The test thread is not the core thread, so this runs here and now, without the window; all
    // 300 queued events are already in, which makes it the last entry.
    ASSERT_TRUE(front.OnEvent(-1, direct));
    EXPECT_EQ(front.SeenList().back().n, -1);

    // Ends the message loop; without it the join below would not return.
    os::PostMessage(front.m_hNotifier, os::WM_USER, 0, 0);
    ui.join();
    auto seen = front.SeenList();
    ASSERT_EQ(seen.size(), size_t(kCount) + 1);
    int next = 0;
    for (const auto& s : seen) {
        // The direct call ran on the test thread and takes no number, so it must not advance next.
        if (s.n == -1) {
            EXPECT_EQ(s.threadId, os::CurrentThreadId());
            continue;
        }
        // Compared with a running number, so a lost, repeated or reordered event shows at once.
        EXPECT_EQ(s.n, next);
        const std::string digits = std::to_string(next);
        EXPECT_EQ(s.text, u"event " + std::u16string(digits.begin(), digits.end()));
        EXPECT_EQ(s.threadId, uiThread);
        ++next;
    }
    EXPECT_EQ(next, kCount);
}

TEST_F(Marshalling, ANotificationWithoutAWindowIsDroppedAndDestroyed) {
    StartCore();
    CProbeFront front;  // no notifier window
    std::promise<std::vector<bool>> raised;
    auto* raise = new tag_ac_Raise(&front, 2);
    raise->done = &raised;
    CWeakFinal<ProcProxy> proxy;
    ASSERT_TRUE(ac_post_core(raise, &proxy));
    // With window handle 0 both posts are refused, and the core thread carries on to the second
    // after the first fails.
    EXPECT_EQ(raised.get_future().get(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(front.SeenList().empty());
}

TEST(ActionRecords, NullRecordsAreIgnoredOnBothSides) {
    EXPECT_FALSE(ac_run_posted(kMsgAction, 0));
    // 0x1234 points to no record, so a message with another id has to be turned down before its
    // data is used.
    EXPECT_FALSE(ac_run_posted(kMsgAction + 1, 0x1234));
    EXPECT_FALSE(ac_run_window_msg(kMsgAction, 0));
    EXPECT_FALSE(ac_post_core(nullptr, nullptr));
    EXPECT_FALSE(ac_post_window(1, nullptr));
}

TEST(ActionRecords, IdsStandInForPointers) {
    CZRIdTable<int> table;
    int a = 1, b = 2;
    // The same object added twice gets two ids, each of which finds it on its own.
    uint32_t ia = table.Add(&a), ib = table.Add(&b), ia2 = table.Add(&a);
    EXPECT_NE(ia, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_NE(ia, ia2);
    EXPECT_EQ(table.Find(ib), &b);
    // Id 0 is kept for "no object": adding null yields it, and looking it up finds nothing.
    EXPECT_EQ(table.Add(nullptr), 0u);
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_TRUE(table.Remove(ib));
    EXPECT_FALSE(table.Remove(ib));
    EXPECT_EQ(table.Find(ib), nullptr);  // a late reply finds nothing
    // Removes every id of the object at once, here both ia and ia2.
    table.RemoveObject(&a);
    EXPECT_EQ(table.Find(ia), nullptr);
    EXPECT_EQ(table.Find(ia2), nullptr);
    EXPECT_EQ(table.Size(), 0u);
    // Ids keep growing even when the table has become empty, so an id held from before cannot find
    // an object added later.
    EXPECT_GT(table.Add(&b), ia2);  // not reused
}

}  // namespace
