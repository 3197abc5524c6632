// The safe reply sink forwards while its owner lives and reaches nothing after.
#include "engine/net/netsendsink.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

class NetSink : public IZRNetSendSinkSafe {
public:
    int replies = 0, timeouts = 0;
    // The count rises before the offset is added, so a first reply gives 41 and a first time-out
    // 51, distinct from each other and from the 0 expected once the owner is gone.
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override { return ++replies + 40; }
    int OnTimeOut(tag_pt_cs_rq*) override { return ++timeouts + 50; }
};

struct NetCase {
    const char* name;
    bool owner_alive;
    bool valid;
    int reply, timeout;
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class NetSendWrap : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetSendWrap, ForwardsWhileTheOwnerLives) {
    const NetCase& c = GetParam();
    auto* owner = new CWeakFinal<NetSink>;
    IZRNetSendSink* held = owner->GetSafeSink();
    // The sink must be a separate object, since the calls below go through it even after the owner
    // is deleted.
    ASSERT_NE(held, owner);
    EXPECT_EQ(held->GetSafeSink(), held);
    held->AddRef();  // as the CS processor's pending list does
    if (!c.owner_alive) {
        delete owner;
        // Null skips the counter checks, which would read the deleted owner, and turns the final
        // delete into a no-op.
        owner = nullptr;
    }
    EXPECT_EQ(held->IsValid(), c.valid);
    EXPECT_EQ(held->OnReply(nullptr, nullptr), c.reply);
    EXPECT_EQ(held->OnTimeOut(nullptr), c.timeout);
    if (owner) {
        EXPECT_EQ(owner->replies, 1);
        EXPECT_EQ(owner->timeouts, 1);
    }
    // Balances the AddRef above, once the last call through held is done.
    held->Release();
    delete owner;
}

INSTANTIATE_TEST_SUITE_P(Owner, NetSendWrap,
                         ::testing::Values(NetCase{"Alive", true, true, 41, 51}, NetCase{"Gone", false, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
