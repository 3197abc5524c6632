// Message history in an encrypted msg.db of 100,000 messages among 50
// contacts: fetching the newest page of 50 messages of one contact.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/identity.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/msghistory.h"

namespace {

constexpr uint64_t kOwn = 10001;
constexpr uint64_t kFirstContact = 20000;
constexpr int kContacts = 50;
constexpr int kMessages = 100000;
constexpr int kPage = 50;
constexpr char kKey[] = "0123456789ABCDEF";
// Each branch walks the (SUIN, RUIN) index backwards and stops after a page.
constexpr char kNewestPage[] =
    "select * from (select * from @msgtable where @senduin=? and @recvuin=? order by @msgid desc limit ?) "
    "union all "
    "select * from (select * from @msgtable where @senduin=? and @recvuin=? order by @msgid desc limit ?) "
    "order by @msgid desc limit ?";

struct History {
    History() {
        char tmpl[] = "/tmp/camvale-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        SetGlobalPathStr(dir.c_str());
        SetLoginUinStr("10001");
        ok = DBVerHelper::CreateDbFile(kDbFileGlobal) && agent.OpenGlobalDb() &&
             DBVerHelper::CreateDbFile(kDbFileInfo) && DBVerHelper::CreateDbFile(kDbFileMsg) &&
             agent.OpenUserDbs(kKey, 16, kOwn) && store.Load(&agent) && Fill();
    }
    ~History() {
        store.Free();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool Fill() {
        tagTABLE_INFO* h = store.GetTableHandle(&agent);
        if (!h || !agent.BeginTransaction(h)) return false;
        uint32_t x = 7;
        for (int i = 0; i < kMessages; ++i) {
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
        store.Free();
        return agent.CommitTransaction(h);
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

BENCHMARK(BM_NewestPageOneContact)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_NewestPageEachContact)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
