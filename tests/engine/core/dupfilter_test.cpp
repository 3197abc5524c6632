// The repeat filter's window, driven by the manual clock.
#include "engine/core/dupfilter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

enum Kind { kCmd, kMsg };

struct Step {
    uint32_t advanceMs;  // moved before the call
    Kind kind;
    uint32_t uin;
    uint32_t value;  // command << 16 | sequence, or the message sequence
    bool repeat;     // expected answer
};

// One run on a new filter and a new clock. Steps build on each other, as each advance adds to the
// time already passed.
struct Scenario {
    const char* name;
    uint32_t startTick;
    std::vector<Step> steps;
    // Distinct keys still held after the last step; a repeat adds none.
    size_t seenAfter;
};

// A command value is cut in two, 0x00010002 giving command 1 and sequence 2, while a message
// sequence goes in whole.
bool Call(CCmdSeqFilter& f, const Step& s) {
    if (s.kind == kMsg) return f.IsMsgSeqRecved(s.uin, s.value);
    return f.IsCmdSeqRecved(s.uin, uint16_t(s.value >> 16), uint16_t(s.value));
}

constexpr uint32_t kHour = 3600u * 1000u;

// A key lives for 60,000 ms from when it was recorded, and a repeat does not renew it: in the
// second scenario the hit at 59,999 ms is followed by a miss 1 ms later, which records the key
// again. The wrap scenario starts 4,096 ms before the 32-bit tick count returns to zero, so its
// first advance of 30,000 crosses it and ages must come from unsigned differences.
const Scenario kScenarios[] = {
    {"repeat within seconds, other uin, command or sequence",
     1000,
     {{0, kCmd, 7, 0x00010002, false},
      {3000, kCmd, 7, 0x00010002, true},
      {1, kCmd, 8, 0x00010002, false},
      {0, kCmd, 7, 0x00020002, false},
      {0, kCmd, 7, 0x00010003, false},
      {0, kCmd, 7, 0x00010002, true}},
     4},
    {"kept just under a minute, forgotten at a minute and recorded again",
     1000,
     {{0, kCmd, 7, 0x00010002, false},
      {59999, kCmd, 7, 0x00010002, true},
      {1, kCmd, 7, 0x00010002, false},
      {1000, kCmd, 7, 0x00010002, true}},
     1},
    // Calls that fall late in their second must not slide the window: the
    // triple is gone one minute after it came, whenever the calls fall.
    {"calls late in their second do not stretch the window",
     1000,
     {{0, kCmd, 7, 0x00010002, false},
      {59999, kCmd, 9, 0x00000001, false},
      {1, kCmd, 7, 0x00010002, false}},
     2},
    {"window keeps sliding second by second",
     500,
     {{0, kCmd, 1, 0x00050001, false},
      {30000, kCmd, 1, 0x00050002, false},
      {29499, kCmd, 1, 0x00050001, true},
      {1, kCmd, 1, 0x00050001, false},
      {29999, kCmd, 1, 0x00050002, true},
      {1, kCmd, 1, 0x00050002, false}},
     2},
    {"tick count wraps between calls",
     0xFFFFF000u,
     {{0, kMsg, 3, 77, false},
      {30000, kMsg, 3, 77, true},
      {29999, kMsg, 3, 77, true},
      {1, kMsg, 3, 77, false}},
     1},
    {"hours pass: everything forgotten once, the window starts anew",
     5000,
     {{0, kCmd, 1, 0x00010001, false},
      {10000, kCmd, 2, 0x00010001, false},
      {3 * kHour + 250, kCmd, 1, 0x00010001, false},
      {1000, kCmd, 2, 0x00010001, false},
      {58999, kCmd, 1, 0x00010001, true},
      {1, kCmd, 1, 0x00010001, false},
      {0, kCmd, 2, 0x00010001, true}},
     2},
    {"a jump of twenty days across the tick wrap",
     0xF0000000u,
     {{0, kCmd, 4, 0x00170009, false},
      {20u * 24u * kHour, kCmd, 4, 0x00170009, false},
      {59999, kCmd, 4, 0x00170009, true}},
     1},
    // A group message whose sequence halves read as command 1, sequence 2
    // is not a repeat of that command, nor the other way round.
    {"message and command keys are apart",
     1000,
     {{0, kMsg, 5, 0x00020001, false},
      {0, kCmd, 5, 0x00010002, false},
      {0, kMsg, 5, 0x00020001, true},
      {0, kCmd, 5, 0x00010002, true},
      {0, kMsg, 6, 0x00020001, false}},
     3},
};

TEST(CmdSeqFilter, SlidingWindow) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        // In place before the filter is made, so that the filter starts at startTick and not at
        // real time.
        testsupport::ScopedManualClock clock(sc.startTick);
        CCmdSeqFilter f;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& s = sc.steps[i];
            clock->Advance(s.advanceMs);
            EXPECT_EQ(Call(f, s), s.repeat) << "step " << i;
        }
        EXPECT_EQ(f.SeenCount(), sc.seenAfter);
    }
}

TEST(CmdSeqFilter, ManyTriplesExpireTogetherAfterAJump) {
    testsupport::ScopedManualClock clock(1000);
    CCmdSeqFilter f;
    for (uint32_t i = 0; i < 600; ++i) {
        EXPECT_FALSE(f.IsCmdSeqRecved(i, 1, 1));
        clock->Advance(100);  // spread over every bucket
    }
    // The clock now stands 60,000 ms after the first key came, yet all 600 are counted: asking for
    // the count forgets nothing, only a filter call does.
    EXPECT_EQ(f.SeenCount(), 600u);
    clock->Advance(7 * kHour);
    // An unseen uin, so this one call both drops the 600 old keys and records its own, which
    // leaves a count of 1.
    EXPECT_FALSE(f.IsCmdSeqRecved(9999, 1, 1));
    EXPECT_EQ(f.SeenCount(), 1u);
    // The clock stands still here, so a key that had outlived the jump would show up as a repeat.
    for (uint32_t i = 0; i < 600; ++i) EXPECT_FALSE(f.IsCmdSeqRecved(i, 1, 1)) << i;
}

TEST(CmdSeqFilter, OutgoingSequencesNeverZero) {
    CCmdSeqFilter f;
    uint16_t first = f.GetNextSeq(1, 21);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 0x7FFF);
    uint16_t prev = first;
    bool wrapped = false;
    // A full turn of the 16-bit space and more.
    for (uint32_t i = 0; i < 70000; ++i) {
        uint16_t s = f.GetNextSeq(1, 21);
        ASSERT_NE(s, 0) << i;
        // Zero is skipped at the wrap: 0xFFFF is followed by 1.
        if (prev == 0xFFFF) {
            ASSERT_EQ(s, 1);
            wrapped = true;
        } else {
            ASSERT_EQ(s, uint16_t(prev + 1));
        }
        prev = s;
    }
    // Guards against a loop that never met the wrap. Even from the lowest start, 1, the value
    // 0xFFFF comes after 65,534 further calls, well within the 70,000.
    EXPECT_TRUE(wrapped);
}

TEST(CmdSeqFilter, OutgoingSequencesCountPerIdAndChannel) {
    CCmdSeqFilter f;
    // Three counters, told apart by either argument. Their starts may happen to be equal, so each
    // is compared only with its own first value.
    uint16_t a = f.GetNextSeq(1, 1);
    uint16_t b = f.GetNextSeq(1, 2);
    uint16_t c = f.GetNextSeq(2, 1);
    // Starts lie below 32,768, so a few steps never wrap.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(f.GetNextSeq(1, 1), a + i);
    // Still one step on from its start, although the first counter has moved five times in
    // between.
    EXPECT_EQ(f.GetNextSeq(1, 2), b + 1);
    EXPECT_EQ(f.GetNextSeq(2, 1), c + 1);
}

}  // namespace
