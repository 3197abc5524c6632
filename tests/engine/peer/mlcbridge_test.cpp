// The handshakes' bridge between the server and the mini long connection,
// built alone from stand-ins of its two sides: the proxy's
// (IMiniHandShakeIn) and the raw-command sender's (IRawCmdSender). Nothing
// of the engine is set up first.
#include "engine/peer/mlcbridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer/handshake.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const tag_st_buf& b) { return b.IsEmpty() ? Bytes() : Bytes(b.pData, b.pData + b.dwLen); }

struct MlcStandIn : IMiniHandShakeIn {
    struct Recv {
        uint16_t cmd, seq;
        Bytes data;
        uint64_t sender;
    };
    struct Result {
        uint32_t sid;
        uint16_t cmd;
        Bytes request;
        bool hasReply;
        Bytes reply;
        uint8_t code;
    };
    std::vector<Recv> recv;
    std::vector<Result> results;
    bool OnRecvCSCmd(uint16_t cmd, uint16_t seq, const uint8_t* d, uint32_t n, uint64_t sender) override {
        recv.push_back({cmd, seq, Bytes(d, d + n), sender});
        return true;
    }
    bool OnSendCSCmdResult(uint32_t sid, uint16_t cmd, const tag_st_buf& request, const tag_st_buf* reply,
                           uint8_t code) override {
        results.push_back({sid, cmd, ToBytes(request), reply != nullptr, reply ? ToBytes(*reply) : Bytes(), code});
        return true;
    }
};

struct ServerStandIn : IRawCmdSender {
    struct Sent {
        uint16_t cmd;
        uint32_t caller;
        Bytes body;
        IRawCmdResultSink* result;
    };
    std::vector<Sent> sent;
    bool answer = true;
    bool PostCSCmd(uint16_t cmd, uint32_t caller, const tag_st_buf& body, IRawCmdResultSink* result) override {
        sent.push_back({cmd, caller, ToBytes(body), result});
        return answer;
    }
};

tag_pt_sysmsg_rs* SysMsg(uint32_t from, const Bytes& payload) {
    tag_pt_sysmsg_rs* m = tag_pt_sysmsg_rs::CreateInstance();
    m->dwFromUin = from;
    SetStBuf(m->bufPayload, payload.data(), uint32_t(payload.size()));
    return m;
}

// System messages: only sub-type 193 goes to the mini long connection, with
// its sender and a running counter of such messages.
TEST(MiniCSBridge, HandshakeSystemMessagesGoToTheMiniLongConnectionWithTheirSender) {
    MlcStandIn mlc;
    ServerStandIn server;
    CMiniCSBridge bridge(mlc, server);
    struct Case {
        uint16_t sub;
        uint32_t from;
        Bytes payload;
    };
    const Case cases[] = {{SYSMSG_MINI_HANDSHAKE, 10002, {1, 2, 3}},
                          {194, 10002, {4}},
                          {SYSMSG_MINI_HANDSHAKE, 10003, {5, 6}},
                          {SYSMSG_MINI_HANDSHAKE, 10002, {}}};
    for (const Case& c : cases) {
        tag_pt_sysmsg_rs* m = SysMsg(c.from, c.payload);
        bridge.OnSysMsg(c.sub, m);
        m->UnlockRelease();
    }
    bridge.OnSysMsg(SYSMSG_MINI_HANDSHAKE, nullptr);
    ASSERT_EQ(mlc.recv.size(), 3u);
    const uint16_t seqs[] = {0, 1, 2};
    const size_t of[] = {0, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mlc.recv[i].cmd, SYSMSG_MINI_HANDSHAKE);
        EXPECT_EQ(mlc.recv[i].seq, seqs[i]);
        EXPECT_EQ(mlc.recv[i].data, cases[of[i]].payload);
        EXPECT_EQ(mlc.recv[i].sender, cases[of[i]].from);
    }
    EXPECT_TRUE(server.sent.empty());
    EXPECT_TRUE(mlc.results.empty());
}

// A session's handshake goes to the server as its command with the session
// id as the caller value and the bridge as the outcome's receiver; the
// sender's answer is the session's.
TEST(MiniCSBridge, HandshakesGoToTheServerUnderTheSessionId) {
    MlcStandIn mlc;
    ServerStandIn server;
    CMiniCSBridge bridge(mlc, server);
    const uint8_t bytes[] = {0, 2, 1, 9};
    EXPECT_TRUE(bridge.SendHandShake(CMD_CS_MINI_HANDSHAKE, 0xFEDCBA98u, bytes, sizeof bytes));
    server.answer = false;
    EXPECT_FALSE(bridge.SendHandShake(CMD_CS_MINI_HANDSHAKE, 7, bytes, 2));
    ASSERT_EQ(server.sent.size(), 2u);
    EXPECT_EQ(server.sent[0].cmd, CMD_CS_MINI_HANDSHAKE);
    EXPECT_EQ(server.sent[0].caller, 0xFEDCBA98u);
    EXPECT_EQ(server.sent[0].body, Bytes(bytes, bytes + 4));
    EXPECT_EQ(server.sent[0].result, &bridge);
    EXPECT_EQ(server.sent[1].caller, 7u);
    EXPECT_EQ(server.sent[1].body, Bytes(bytes, bytes + 2));
    EXPECT_TRUE(mlc.recv.empty());
}

// The outcome of command 436 goes to the mini long connection as it came;
// another command's is not the bridge's.
TEST(MiniCSBridge, OutcomesOfHandshakeCommandsGoBackToTheirSession) {
    MlcStandIn mlc;
    ServerStandIn server;
    CMiniCSBridge bridge(mlc, server);
    tag_st_buf request, reply;
    const uint8_t rq[] = {0, 2, 1};
    const uint8_t rs[] = {0, 2, 17, 0};
    SetStBuf(request, rq, sizeof rq);
    SetStBuf(reply, rs, sizeof rs);
    bridge.OnRawCmdResult(CMD_CS_MINI_HANDSHAKE, 900, request, &reply, RAWCMD_REPLY);
    bridge.OnRawCmdResult(CMD_CS_MINI_HANDSHAKE, 901, request, nullptr, RAWCMD_TIMEOUT);
    bridge.OnRawCmdResult(185, 902, request, &reply, RAWCMD_REPLY);
    ASSERT_EQ(mlc.results.size(), 2u);
    EXPECT_EQ(mlc.results[0].sid, 900u);
    EXPECT_EQ(mlc.results[0].cmd, CMD_CS_MINI_HANDSHAKE);
    EXPECT_EQ(mlc.results[0].request, Bytes(rq, rq + 3));
    ASSERT_TRUE(mlc.results[0].hasReply);
    EXPECT_EQ(mlc.results[0].reply, Bytes(rs, rs + 4));
    EXPECT_EQ(mlc.results[0].code, RAWCMD_REPLY);
    EXPECT_EQ(mlc.results[1].sid, 901u);
    EXPECT_FALSE(mlc.results[1].hasReply);
    EXPECT_EQ(mlc.results[1].code, RAWCMD_TIMEOUT);
}

}  // namespace
