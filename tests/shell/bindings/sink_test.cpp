// Sinks and their holder: calls reach the owner inside a performance
// transaction; a released holder leaves a sink that calls nothing.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bind_testing.h"
#include "platform/baselib/core.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "shell/bindings/HVSinks.h"
#include "shell/bindings/UtilPerf.h"

namespace {

// timers is atomic because Count runs on four threads at once. lastId is a plain field, so
// OnTimer, which writes it, must not be bound where several threads call the sink.
struct Owner {
    std::atomic<int> timers{0};
    uint32_t lastId = 0;
    HRESULT OnTimer(uint32_t id) {
        ++timers;
        lastId = id;
        return 7;
    }
    HRESULT OnOther(uint32_t) { return 9; }
    HRESULT Count(uint32_t) {
        ++timers;
        return 0;
    }
    // The first and last of the four arguments enter the sum, so a shifted or reordered argument
    // list changes the result. A null message gives -1.
    intptr_t OnMsg(IHVControl*, ui::Message* m, intptr_t a, intptr_t, intptr_t, intptr_t d) {
        return m ? static_cast<intptr_t>(m->id) + a + d : -1;
    }
};

// Runs the UI thread's loop until cond holds or ms of real time passed.
template <class F>
bool PumpUntil(F cond, int ms = 10000) {
    // The limit uses real time, not the test's clock_, so a test that advances clock_ does not
    // shorten the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        // The condition is checked after the queue is drained, so the effects of messages just
        // dispatched count at once. The short sleep then gives other threads time to post more.
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last check catches a condition that came true during the final sleep. With ms at 0 the
    // loop never runs and this is the only check.
    return cond();
}

using TimerSinkPtr = CComSinkPtr<CZRTimerCallback<Owner>>;

class BindSinkTest : public bindtest::BindTest {};

TEST_F(BindSinkTest, BoundCallReachesOwnerInsideOneTransaction) {
    Owner o;
    TimerSinkPtr sink(&o);
    sink->m_pfnOnTimer = &Owner::OnTimer;
    // The 7 is OnTimer's own result, so the sink must hand the owner's value back rather than a
    // fixed one.
    EXPECT_EQ(sink->OnTimer(42), 7);
    EXPECT_EQ(o.timers.load(), 1);
    EXPECT_EQ(o.lastId, 42u);

    auto recs = Perf();
    ASSERT_EQ(recs.size(), 2u);
    // The expected names are built from the same address text that the sink uses, because the
    // address differs from build to build.
    const std::string tag = ZRUtf16ToUtf8(comsink::CallbackAddrText(&Owner::OnTimer).Str());
    EXPECT_EQ(recs[0].kind, Util::Perf::PerfEvent::Begin);
    EXPECT_EQ(recs[0].name, "*.COMSINK-OnTimer<" + tag + ">.Begin");
    EXPECT_EQ(recs[1].kind, Util::Perf::PerfEvent::End);
    EXPECT_EQ(recs[1].name, "*.COMSINK-OnTimer<" + tag + ">.End");
    EXPECT_EQ(tag.rfind("Addr-0x", 0), 0u);
    // A Begin without its End would leave a transaction open even if the two names looked right.
    EXPECT_EQ(Util::Perf::OpenTransactions(), 0u);
}

TEST_F(BindSinkTest, AddressTextIsStablePerCallbackAndDiffersBetweenCallbacks) {
    auto a1 = comsink::CallbackAddrText(&Owner::OnTimer);
    auto a2 = comsink::CallbackAddrText(&Owner::OnTimer);
    auto b = comsink::CallbackAddrText(&Owner::OnOther);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    // "Addr-0x" has seven characters, so Mid(7) leaves just the digits, which must be lowercase
    // hex.
    const std::u16string hex = a1.Mid(7).Str();
    for (char16_t c : hex) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
}

TEST_F(BindSinkTest, UnboundOperationReturnsZeroWithoutRecord) {
    Owner o;
    TimerSinkPtr sink(&o);
    // No member pointer was set, so the sink answers 0 without reaching the owner and without
    // opening a transaction.
    EXPECT_EQ(sink->OnTimer(1), 0);
    EXPECT_EQ(o.timers.load(), 0);
    EXPECT_TRUE(Perf().empty());
}

TEST_F(BindSinkTest, SinkKeptByOutsideCallsNothingAfterHolderReleased) {
    Owner o;
    IZRTimerCallback* kept = nullptr;
    {
        TimerSinkPtr sink(&o);
        sink->m_pfnOnTimer = &Owner::OnTimer;
        kept = sink.Get();
        // This reference has to be taken before the scope ends, or the sink would go with its
        // holder and the call below would use a dead object. It is given back at the end of the
        // test.
        kept->AddRef();  // the outside's reference (a timer, the framework)
    }
    // The callback was bound, so the 0 comes from the holder having cut the sink off from its
    // owner.
    EXPECT_EQ(kept->OnTimer(5), 0);
    EXPECT_EQ(o.timers.load(), 0);
    EXPECT_TRUE(Perf().empty());
    kept->Release();
}

TEST_F(BindSinkTest, TimerDeliversThroughSinkAndStopsAfterRelease) {
    Owner o;
    // The holder lives on the heap so that the test can release it midway while the owner stays
    // alive.
    auto sink = std::make_unique<TimerSinkPtr>(&o);
    (*sink)->m_pfnOnTimer = &Owner::OnTimer;
    Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    ASSERT_TRUE(ZRTimer::SetInterval(100, sink->Get(), 3));
    for (int i = 1; i <= 3; ++i) {
        // Each step advances one interval and waits for that tick before the next, so three steps
        // give exactly three calls.
        clock_.Advance(100);
        ASSERT_TRUE(PumpUntil([&] { return o.timers.load() >= i; }));
    }
    EXPECT_EQ(o.timers.load(), 3);
    EXPECT_EQ(o.lastId, 3u);
    sink.reset();  // the timer still holds the sink
    clock_.Advance(100);
    // A call that must not come cannot be waited for, so the loop is pumped for the whole 50 ms
    // with a condition that stays false.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(o.timers.load(), 3);
    // The interval is still registered and holds the sink, so it is cleared before the next test
    // runs.
    ZRTimer::Reset();
}

TEST_F(BindSinkTest, HolderChecksAreReported) {
    {
        TimerSinkPtr sink(static_cast<Owner*>(nullptr));
        EXPECT_EQ(AssertsWith("pHost (ComSinkPtr:27)"), 1u);
        EXPECT_NE(sink.Get(), nullptr);  // handed out all the same
        // The count is taken right after the one Get above, before the sink is used again through
        // the arrow.
        EXPECT_EQ(AssertsWith("GetHost() != NULL (ComSinkPtr:60)"), 1u);
        EXPECT_EQ(sink->OnTimer(1), 0);
    }
    Owner o;
    CComSinkPtr<CHVEventListener<Owner>> ev(&o);
    // This text is also contained in the report expected below, so the zero has to be checked
    // before the holder with the null owner is made.
    EXPECT_EQ(AssertsWith("m_pHost != NULL"), 0u);
    CComSinkPtr<CHVEventListener<Owner>> evNull(static_cast<Owner*>(nullptr));
    EXPECT_EQ(AssertsWith("m_pHost != NULL (IHVEvent:47)"), 1u);
}

TEST_F(BindSinkTest, QueryInterfaceAnswersItsInterfacesOnly) {
    Owner o;
    CComSinkPtr<CHVMessageListener<Owner>> msg(&o);
    TimerSinkPtr timer(&o);
    struct Case {
        zr::IUnknown* sink;
        zr::IID iid;
        bool ok;
    } cases[] = {
        {msg.Get(), zr::IID_IUnknown, true},       {msg.Get(), IHVMessageListener::kIID, true},
        {msg.Get(), IDispatch::kIID, true},        {msg.Get(), IHVEventListener::kIID, false},
        {timer.Get(), IID_IZRTimerCallback, true}, {timer.Get(), IDispatch::kIID, false},
    };
    for (auto& c : cases) {
        // p starts as null so that a refused query leaves nothing to release. An interface that
        // was handed out carries a reference, which is given back below.
        void* p = nullptr;
        HRESULT hr = c.sink->QueryInterface(c.iid, &p);
        EXPECT_EQ(SUCCEEDED(hr), c.ok) << zr::GuidToString(c.iid);
        if (p) static_cast<zr::IUnknown*>(p)->Release();
    }
    uint32_t n = 0;
    EXPECT_EQ(msg->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 1u);
}

TEST_F(BindSinkTest, MessageSinkPassesArgumentsAndResult) {
    Owner o;
    CComSinkPtr<CHVMessageListener<Owner>> msg(&o);
    msg->m_pfnOnMessage = &Owner::OnMsg;
    ui::Message m;
    m.id = 109;
    // The result is 109 + 1 + 4 = 114; the arguments 2 and 3 do not enter the sum.
    EXPECT_EQ(msg->OnMessage(nullptr, &m, 1, 2, 3, 4), 114);
    EXPECT_EQ(msg->PreMessage(nullptr, &m, 1, 2, 3, 4), 0);  // unbound
}

TEST_F(BindSinkTest, ReferencesFromManyThreads) {
    Owner o;
    TimerSinkPtr sink(&o);
    sink->m_pfnOnTimer = &Owner::Count;
    // The pointer is fetched once before the threads start, so they share only the sink and not
    // its holder.
    IZRTimerCallback* p = sink.Get();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([p] {
            for (int i = 0; i < 500; ++i) {
                p->AddRef();
                p->OnTimer(1);
                p->Release();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(o.timers.load(), 2000);
    // AddRef returns the new count: the holder's reference plus this one makes 2. An increment or
    // decrement lost between the threads would show here.
    EXPECT_EQ(p->AddRef(), 2u);
    p->Release();
}

// A record scope run a hundred times a second (a video paint) records its
// marks once per period; the first scope after the period writes one summary
// of those it left out, then its own marks. Another name records at once.
TEST_F(BindSinkTest, RecordScopesRunManyTimesASecondWriteOneSummaryPerPeriod) {
    std::mutex mu;
    std::vector<std::string> lines;
    // The callback captures locals by reference, so it has to be removed before the test returns.
    // The mutex covers lines logged from other threads.
    ZRLog_SetSink([&](uint32_t, const std::string& module, const std::string& line) {
        if (module != "Perf") return;
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(line);
    });
    // The scope object dies at the closing brace, so one call of this lambda makes one Begin and
    // one End.
    auto scope = [](const char16_t* name) { CPerfRecordScope s(u"F", 1, 2, u"Fn", CZRStringW(name)); };
    auto linesWith = [&](const std::string& text) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    };
    ClearRecords();
    // The clock moves 10 ms after each run, 1000 ms in all. Only the first run writes its marks;
    // the other 99 are counted.
    for (int i = 0; i < 100; ++i) {
        scope(u"*.Paint");
        clock_.Advance(10);
    }
    scope(u"*.Other");
    EXPECT_EQ(linesWith("*.Paint"), 2u);
    EXPECT_EQ(linesWith("*.Paint.Begin"), 1u);
    EXPECT_EQ(linesWith("*.Paint.End"), 1u);
    EXPECT_EQ(linesWith("*.Other"), 2u);
    EXPECT_EQ(Perf().size(), 4u);
    // Just before the period ends: still counted only.
    clock_.Advance(CPerfRecordScope::kSummaryMs - 1000 - 1);
    // The clock now stands 4999 ms after the first run, one short of the period, so this run
    // becomes the 100th left out.
    scope(u"*.Paint");
    EXPECT_EQ(linesWith("*.Paint"), 2u);
    clock_.Advance(1);
    scope(u"*.Paint");
    EXPECT_EQ(linesWith("*.Paint: 100 more in 5000 ms"), 1u);
    EXPECT_EQ(linesWith("*.Paint.Begin"), 2u);
    EXPECT_EQ(linesWith("*.Paint.End"), 2u);
    // Two marks from the first run, one summary and two new marks make five lines. The summary
    // goes to the log only, so the records grow from 4 to 6.
    EXPECT_EQ(linesWith("*.Paint"), 5u);
    auto recs = Perf();
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[4].name, "*.Paint.Begin");
    EXPECT_EQ(recs[5].name, "*.Paint.End");
    ZRLog_SetSink(nullptr);
}

}  // namespace
