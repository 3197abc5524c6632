// The group command codec, the group push decoder and the group engine's
// refresh of one large group. Codec and decoder: one base-information page
// of 100 members, one member-information reply of 90 members, a sequence
// change and a join request. Engine: a group of 1,000 members refreshed
// from nothing (base information in pages of 100, then member information
// in requests of 90), answered by an in-process responder without a
// network, the stores written as they are for real; timed per refresh.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "engine/contacts/groupengine.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/group_wire.h"

namespace {

using grouptest::Bytes;
using grouptest::Wire;

// Builds server replies by hand and times how the group code reads them, first with the decoders
// alone and then through the whole engine. BaseInfoPage and MemberInfoReply write the two reply
// layouts, and the codec cases hand them straight to Decode. In the engine case requests go out
// through BenchLinks to QueueSender, which encodes and queues them, and Drain answers them in
// order on the same thread. A delivered reply can make the engine send again, so a refresh is one
// UpdateAGroupBaseInfo call followed by a Drain that runs until the queue is empty.
constexpr uint32_t kGroup = 500001;
constexpr uint32_t kFirstMember = 100000;

// A start of 0 asks for the first page, which alone carries the group's own fields ahead of the
// member list; later pages begin at the member number in start. With 1,000 members and pages of
// 100, start 0 lists 100000 to 100099 and gives 100100 as the next start. Start 100900 reaches the
// end, so both the next start and the byte after it are 0.
Bytes BaseInfoPage(uint32_t start, uint32_t members, uint32_t pageSize) {
    Wire w;
    const bool first = start == 0;
    w.u8(114).u8(0).u32(kGroup).u32(7001).u32((first ? 1u : 0u) | 2u);
    if (first)
        w.u8(2).u32(0).u32(kFirstMember).u8(0).u32(0).u16(0).u32(0).u16(2000).u8(0).u32(0).u32(9).text8("Club")
            .u16(0).text8("memo").text8("notice").u16(0).u8(0).u8(0);
    const uint32_t from = first ? kFirstMember : start;
    const uint32_t end = std::min(kFirstMember + members, from + pageSize);
    w.u32(end < kFirstMember + members ? end : 0).u8(end < kFirstMember + members ? 1 : 0);
    for (uint32_t u = from; u < end; ++u) w.u32(u).u8(0).u8(0);
    return w;
}

// The members come from the request itself: after one subcommand byte and four bytes of group
// number, each four bytes are one member, high byte first. A request for 90 members is 5 + 360 =
// 365 bytes; a tail shorter than four bytes is ignored.
Bytes MemberInfoReply(const Bytes& request) {
    Wire w;
    w.u8(12).u8(0).u32(kGroup);
    for (size_t at = 5; at + 4 <= request.size(); at += 4) {
        const uint32_t u = uint32_t(request[at]) << 24 | uint32_t(request[at + 1]) << 16 |
                           uint32_t(request[at + 2]) << 8 | request[at + 3];
        w.u32(u).u16(uint16_t(u % 100)).u8(25).u8(1).text8("member" + std::to_string(u)).u32(0);
    }
    return w;
}

// Keeps what the engine sends; the benchmark answers it in order.
class QueueSender : public IZRCSSender {
public:
    struct Sent {
        tag_pt_cs_rq* rq;
        IZRCmdCodec* codec;
        IZRNetSendSink* sink;
        Bytes body;
    };
    // The body is encoded at send time, and a failed encoding queues nothing. The added reference
    // keeps rq alive after this call returns, until Drain gives it up.
    bool SendData(tag_pt_cs_rq* rq, IZRCmdCodec* codec, IZRNetSendSink* sink) override {
        CByteBuffer buf;
        if (!codec->Encode(rq, buf)) return false;
        rq->AddRefRdLock();
        queue.push_back({rq, codec, sink, Bytes(buf.GetData(), buf.GetData() + buf.GetLength())});
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return false; }
    // Matches on the 64-bit user value alone, with high as its upper half; the command and the
    // pattern play no part.
    bool IsSending(uint16_t, uint32_t low, uint32_t high, const tag_st_cs_pattern*) override {
        for (const Sent& s : queue)
            if (s.rq->m_u64UserValue == (uint64_t(high) << 32 | low)) return true;
        return false;
    }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return false; }

    // Answers until nothing is left; returns the requests answered.
    size_t Drain(uint32_t members) {
        size_t n = 0;
        while (!queue.empty()) {
            // Copied and popped before the reply is delivered: OnReply may send again, which
            // appends to this queue, and IsSending no longer counts the request being answered.
            Sent s = queue.front();
            queue.pop_front();
            Bytes reply;
            const uint8_t sub = s.body[0];
            if (sub == 114) {
                const uint32_t start = uint32_t(s.body[5]) << 24 | uint32_t(s.body[6]) << 16 |
                                       uint32_t(s.body[7]) << 8 | s.body[8];
                reply = BaseInfoPage(start, members, 100);
            } else if (sub == 12) {
                reply = MemberInfoReply(s.body);
            }
            // Another subcommand leaves the reply empty. Then, as after a failed decode, the sink
            // is not called, but the request is still released and counted.
            tag_pt_obj* rs = nullptr;
            if (!reply.empty() && s.codec->Decode(reply.data(), uint32_t(reply.size()), &rs, s.rq))
                s.sink->OnReply(static_cast<tag_pt_cs_rs*>(rs), s.rq);
            if (rs) rs->UnlockRelease();
            s.rq->UnlockRelease();
            ++n;
        }
        return n;
    }

    std::deque<Sent> queue;
};

// Stubs for what the engine reaches outside itself; just the sender does real work. It is a member
// here, so this object has to outlive the engine built on its address.
class BenchLinks : public IGroupEngineLinks {
public:
    IZRCSSender* Sender() override { return &sender; }
    void DeleteRecentGroup(uint64_t) override {}
    void UpdateOneRemark(uint64_t) override {}
    void UpdateDetailInfo(uint64_t) override {}
    bool IsTmpOnline(uint64_t) override { return false; }
    void ClearTmpOnline(uint64_t) override {}
    bool UpdateSignature(CUpdateSignatureSink*) override { return false; }
    void CancelUpdateSignature(CUpdateSignatureSink*) override {}
    bool GetCachedTicket(tag_st_buf&, uint32_t) override { return false; }
    bool RegisterSysMsgSink(uint16_t, IServerSysMsgSink*) override { return true; }
    QueueSender sender;
};

void BM_GroupCodec_BaseInfoPage100(benchmark::State& state) {
    const Bytes page = BaseInfoPage(0, 1000, 100);
    CCsGroupCodec codec;
    for (auto _ : state) {
        // Each pass decodes into a new object and releases it, so the time includes creating and
        // freeing the result.
        tag_pt_obj* rs = nullptr;
        benchmark::DoNotOptimize(codec.Decode(page.data(), uint32_t(page.size()), &rs, nullptr));
        rs->UnlockRelease();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_GroupCodec_BaseInfoPage100);

void BM_GroupCodec_MemberInfo90(benchmark::State& state) {
    // Serves to list 90 consecutive members for MemberInfoReply; the codec itself is given no
    // request.
    Wire rq;
    rq.u8(12).u32(kGroup);
    for (uint32_t u = 0; u < 90; ++u) rq.u32(kFirstMember + u);
    const Bytes reply = MemberInfoReply(rq.b);
    CCsGroupCodec codec;
    for (auto _ : state) {
        tag_pt_obj* rs = nullptr;
        benchmark::DoNotOptimize(codec.Decode(reply.data(), uint32_t(reply.size()), &rs, nullptr));
        rs->UnlockRelease();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
}
BENCHMARK(BM_GroupCodec_MemberInfo90);

void BM_GroupPush_SeqChangeAndJoinRequest(benchmark::State& state) {
    Wire seq;
    seq.u32(7001).u8(2).u8(0).u32(10).u32(0).u32(11).u32(0);
    Wire join;
    join.u32(7001).u8(2).u32(10004).text8("\xD6\xD0\xCE\xC4 please").u16(0).u16(4).u32(0xA1B2C3D4);
    tag_st_buf a, b;
    a.Assign(seq.b.data(), int(seq.b.size()));
    b.Assign(join.b.data(), int(join.b.size()));
    CGroupPushDecoder decoder;
    for (auto _ : state) {
        tag_pt_cs_rs* r1 = nullptr;
        tag_pt_cs_rs* r2 = nullptr;
        benchmark::DoNotOptimize(decoder.Decode(0x2F, a, &r1));
        benchmark::DoNotOptimize(decoder.Decode(0x23, b, &r2));
        r1->UnlockRelease();
        r2->UnlockRelease();
    }
    // One pass decodes two pushes, so the item rate is pushes per second, not pairs.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_GroupPush_SeqChangeAndJoinRequest);

// Base information and member information of a group of N members, from an
// empty store, per refresh.
void BM_GroupEngine_RefreshLargeGroup(benchmark::State& state) {
    const uint32_t members = uint32_t(state.range(0));
    BenchLinks links;
    auto* engine = new CWeakFinal<CGroupEngine>(&links);
    CInfoGroup* groups = GetInfoCenter()->GetGroupStore();
    CInfoUser* users = GetInfoCenter()->GetUserStore();
    size_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Both stores are emptied with the clock stopped. Otherwise later passes would find the
        // members of the pass before and would not start from nothing.
        groups->Free();
        users->Free();
        groups->GetOrCreateGroupInfo(kGroup);
        state.ResumeTiming();
        engine->UpdateAGroupBaseInfo(kGroup, 0);
        // Runs within the timed part, so building the replies counts too. The value kept is that
        // of the last pass.
        requests = links.sender.Drain(members);
    }
    state.counters["requests"] = double(requests);
    // Should equal the members counter; a smaller figure means the refresh stopped early.
    state.counters["members"] = double(groups->GetMemberCount());
    state.SetItemsProcessed(int64_t(state.iterations()) * members);
    // The engine goes first, while links, whose address it was given, still exists.
    delete engine;
}
BENCHMARK(BM_GroupEngine_RefreshLargeGroup)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
