/*
 * Stands in for the engine around the code under test: requests go to a fake sender, notifications
 * to a recorder, and outgoing message packets are merely counted. Tickets are fixed strings behind
 * one switch, which a test turns off to force a signature update. An update is not answered here;
 * its sink stays in the waiting field until the test calls it or it is cancelled.
 */
#pragma once
// Helpers of the picture tests: an engine environment for the picture
// centres made of the transfer tests' fake sender and notification recorder.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/picenv.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tools/localsvc/svcpacket.h"

namespace pictest {

using localsvc::Bytes;

using HeldSender = transfertest::FakeSender;
using transfertest::Recorder;

inline tag_st_buf Buf(const std::string& s) {
    tag_st_buf b;
    b.Assign(s.data(), int(s.size()));
    return b;
}

class FakeEnv : public IPicTransferEnv {
public:
    IZRCSSender* Sender() override { return &sender; }
    IIMNotify* Notify() override { return &notify; }
    bool SendMsgPacket(ZRMSG::tagMsgPacket*) override {
        ++sentMessages;
        return true;
    }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        if (!tickets) return false;
        // Every type other than 4 gets the second ticket, and an empty ticket counts as a failure.
        out = dwType == 4 ? ticket4 : ticket17;
        return !out.IsEmpty();
    }
    bool GetTicket4Key(tag_st_buf& out) override {
        if (!tickets) return false;
        out = key4;
        return true;
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        ++updates;
        waiting = pSink;
        return true;
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        // Only the sink that is waiting can withdraw itself; a cancel from another leaves it in
        // place.
        if (waiting == pSink) waiting = nullptr;
    }
    uint64_t SelfUin() override { return self; }

    HeldSender sender;
    Recorder notify;
    std::atomic<int> sentMessages{0};
    int updates = 0;
    CUpdateSignatureSink* waiting = nullptr;
    bool tickets = true;
    tag_st_buf ticket4 = Buf("T4-ticket-12"), ticket17 = Buf("seventeen-signature-of-32-bytes!"),
               key4 = Buf("0123456789abcdef");
    uint64_t self = 40001;
};

}  // namespace pictest
