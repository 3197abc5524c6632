// Message history in an encrypted msg.db: filling it with up to 1,000,000
// messages among 50 contacts (time per message and heap beyond SQLite's), and
// fetching the newest page of 50 messages of one contact out of 100,000.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_tempdir.h"
#include "engine/core/identity.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/msghistory.h"

namespace {

constexpr uint64_t kOwn = 10001;
constexpr uint64_t kFirstContact = 20000;
constexpr int kContacts = 50;
constexpr int kMessages = 100000;
constexpr int kFillBatch = 10000;
constexpr int kPage = 50;
constexpr char kKey[] = "0123456789ABCDEF";
// Each branch walks the (SUIN, RUIN) index backwards and stops after a page.
constexpr char kNewestPage[] =
    "select * from (select * from @msgtable where @senduin=? and @recvuin=? order by @msgid desc limit ?) "
    "union all "
    "select * from (select * from @msgtable where @senduin=? and @recvuin=? order by @msgid desc limit ?) "
    "order by @msgid desc limit ?";

// Heap bytes in use that SQLite did not allocate.
int64_t HeapBeyondSqlite() {
    const struct mallinfo2 m = mallinfo2();
    return int64_t(m.uordblks + m.hblkhd) - int64_t(sqlite3_memory_used());
}

struct FillStats {
    double seconds = 0;
    int64_t heapGrowth = 0;  // beyond SQLite's, over the whole fill
    size_t recent = 0;       // messages held in the recent lists at the end
};

struct History {
    explicit History(int messages = kMessages, FillStats* stats = nullptr) {
        dir = benchtmp::MakeDir("camvale-bench-history");
        SetGlobalPathStr(dir.c_str());
        SetLoginUinStr("10001");
        ok = DBVerHelper::CreateDbFile(kDbFileGlobal) && agent.OpenGlobalDb() &&
             DBVerHelper::CreateDbFile(kDbFileInfo) && DBVerHelper::CreateDbFile(kDbFileMsg) &&
             agent.OpenUserDbs(kKey, 16, kOwn) && store.Load(&agent) && Fill(messages, stats);
    }
    ~History() {
        store.Free();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // In transactions of kFillBatch messages, without syncing.
    bool Fill(int messages, FillStats* stats) {
        tagTABLE_INFO* h = store.GetTableHandle(&agent);
        if (!h || agent.Exec(agent.GetConnection(kDbFileMsg), "PRAGMA synchronous=OFF") != SQLITE_OK) return false;
        const int64_t heapBefore = HeapBeyondSqlite();
        const auto start = std::chrono::steady_clock::now();
        uint32_t x = 7;
        for (int i = 0; i < messages; ++i) {
            if (i % kFillBatch == 0 && (i > 0 && !agent.CommitTransaction(h))) return false;
            if (i % kFillBatch == 0 && !agent.BeginTransaction(h)) return false;
            ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
            const uint64_t contact = kFirstContact + uint64_t(i % kContacts);
            const bool sent = (i / kContacts) % 2 == 0;
            p->uSenderUin = sent ? kOwn : contact;
            p->uReceiverUin = sent ? contact : kOwn;
            x = x * 1103515245u + 12345u;
            p->font.dwTime = 1600000000u + uint32_t(i) * 7;
            p->font.dwMsgNo = (x >> 16) & 0x7FFF;
            auto* t = new tag_msg_elem_text();
            t->strText = ("message " + std::to_string(i) + " \xE4\xBD\xA0\xE5\xA5\xBD, see you tomorrow").c_str();
            p->AddElem(t);
            if (i % 5 == 0) {
                auto* f = new tag_msg_elem_sysface();
                f->dwFaceId = uint32_t(i % 135);
                p->AddElem(f);
            }
            bool added = store.AddMsg(p, &agent);
            p->UnlockRelease();
            if (!added) return false;
        }
        if (!agent.CommitTransaction(h)) return false;
        if (stats) {
            stats->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            stats->heapGrowth = HeapBeyondSqlite() - heapBefore;
            for (int c = 0; c < kContacts; ++c) stats->recent += store.RecentCount(kFirstContact + uint64_t(c));
        }
        store.Free();
        return true;
    }

    bool NewestPage(uint64_t contact, size_t& got) {
        const MsgQueryValues v = {tagMsgQueryValue::Int(int64_t(kOwn)),    tagMsgQueryValue::Int(int64_t(contact)),
                                  tagMsgQueryValue::Int(kPage),            tagMsgQueryValue::Int(int64_t(contact)),
                                  tagMsgQueryValue::Int(int64_t(kOwn)),    tagMsgQueryValue::Int(kPage),
                                  tagMsgQueryValue::Int(kPage)};
        MsgPacketList list;
        bool done = store.QueryHistoryMsg(kNewestPage, v, &agent, list);
        got = list.size();
        ReleaseMsgPacketList(list);
        return done;
    }

    std::string dir;
    CDbAgent agent;
    CInfoMsg store;
    bool ok = false;
};

History& Shared() {
    static History* h = new History();
    return *h;
}

// Filling a new history: the cost per message stays the same from 10,000 to
// 1,000,000 messages, and so does the heap beyond SQLite's (its page cache
// is bounded by itself).
void BM_Fill(benchmark::State& state) {
    const int messages = int(state.range(0));
    FillStats total;
    for (auto _ : state) {
        FillStats stats;
        History h(messages, &stats);
        if (!h.ok) {
            state.SkipWithError("history not built");
            return;
        }
        total.seconds += stats.seconds;
        total.heapGrowth = std::max(total.heapGrowth, stats.heapGrowth);
        total.recent = stats.recent;
    }
    const double n = double(state.iterations());
    state.counters["us_per_msg"] = total.seconds / n / messages * 1e6;
    state.counters["heap_growth_MB"] = double(total.heapGrowth) / (1024.0 * 1024.0);
    state.counters["recent_msgs"] = double(total.recent);
}

// The same contact again and again (its pages stay in SQLite's cache).
void BM_NewestPageOneContact(benchmark::State& state) {
    History& h = Shared();
    if (!h.ok) {
        state.SkipWithError("history not built");
        return;
    }
    for (auto _ : state) {
        size_t got = 0;
        if (!h.NewestPage(kFirstContact + 7, got) || got != size_t(kPage)) {
            state.SkipWithError("query failed");
            return;
        }
    }
}

// A different contact each time, so that most pages must be read and deciphered.
void BM_NewestPageEachContact(benchmark::State& state) {
    History& h = Shared();
    if (!h.ok) {
        state.SkipWithError("history not built");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        size_t got = 0;
        if (!h.NewestPage(kFirstContact + uint64_t(i++ % kContacts), got) || got != size_t(kPage)) {
            state.SkipWithError("query failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_Fill)->ArgName("messages")->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_NewestPageOneContact)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_NewestPageEachContact)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
