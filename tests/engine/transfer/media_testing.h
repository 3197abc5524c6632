/*
 * Stands in for the host that media components reach through IMediaTransferEnv. Requests go to a
 * fake sender, notifications become text lines, and tickets, users and paths come from fields the
 * test sets. Signature requests are parked until the test answers them, so the test decides when a
 * component goes on. Delivered packets and user records are held by reference until the
 * environment is destroyed.
 */
#pragma once
// Helpers of the head-picture, custom-head and voice-clip tests: the
// notification recorder with their notifications, and an environment for
// the components (the transfer tests' fake sender) with its own data
// folder, users, tickets and signature updates.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/contacts/selfinfo.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/httpdownload.h"
#include "engine/transfer/mediaenv.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/platform.h"
#include "tools/localsvc/svcpacket.h"

namespace mediatest {

using localsvc::Bytes;

inline std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : tag_st_str(s).c_str(); }
inline tag_st_stru16 U16(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

using transfertest::FakeSender;

// The notifications as one line each.
class Recorder : public transfertest::Recorder {
public:
    bool OnHeadInfoChange(const UinList& uins) override {
        // Two uins in one call give two lines, so a test can look for each uin alone.
        for (uint64_t u : uins) Add("head " + std::to_string(u));
        return true;
    }
    bool OnUploadCustomHeadResut(uint8_t r, const tag_st_stru16& text) override {
        return Add("uploadhead " + std::to_string(r) + (text.IsEmpty() ? "" : " " + U8(text)));
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket*) override { return Add("came"); }
};

// Core thread unless said otherwise.
class FakeEnv : public IMediaTransferEnv {
public:
    explicit FakeEnv(uint64_t self) : self(self) {}
    ~FakeEnv() override {
        // Drops the environment's own reference; the clones from CopyUserInfo are not in this
        // list.
        for (auto& [uin, u] : users) u->UnlockRelease();
        for (auto* p : delivered) p->UnlockRelease();
    }
    IZRCSSender* Sender() override { return &sender; }
    IIMNotify* Notify() override { return &notify; }
    uint64_t SelfUin() override { return self; }
    tag_user_info* CopyUserInfo(uint64_t uin) override {
        // Hands out a clone, so the caller does not hold the record a test is still editing; an
        // unknown uin gives null.
        for (auto& [u, info] : users)
            if (u == uin) return info->Clone();
        return nullptr;
    }
    IZRHttpDownload* NewHttpClient() override { return CreateHttpDownload(); }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        // Only ticket type 17 is served, and only once the test has set one; otherwise out is left
        // as it was.
        if (dwType != 17 || ticket.empty()) return false;
        out.Assign(reinterpret_cast<const uint8_t*>(ticket.data()), int(ticket.size()));
        return true;
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        ++signatureRequests;
        if (refuseSignature) {
            // The sink hears of the refusal inside its own request, before false is returned, and
            // is not left waiting.
            pSink->OnUpdateSignature(false);
            return false;
        }
        waiting.push_back(pSink);
        return true;
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (*it == pSink) {
                waiting.erase(it);
                return;
            }
    }
    // Answers every waiting sink (core thread).
    void AnswerSignature(bool ok) {
        // The list is copied and emptied first because a sink may ask again from its callback;
        // that request then waits for the next answer instead of changing the list being walked.
        auto sinks = waiting;
        waiting.clear();
        for (auto* s : sinks) s->OnUpdateSignature(ok);
    }
    bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) override {
        sysmsgSub = wSubCmd;
        sysmsgSink = pSink;
        return true;
    }
    void Deliver(ZRMSG::tagMsgPacket* pPacket) override {
        // Keeps the packet valid after the caller lets go of it; the destructor gives this
        // reference back.
        pPacket->AddRefRdLock();
        delivered.push_back(pPacket);
        notify.OnMsgCome(pPacket);
    }
    void PullHeadPics(const std::vector<uint64_t>& uins) override {
        for (uint64_t u : uins) pulled.push_back(u);
    }
    bool GlobalPath(tag_st_str& out) override {
        out = tag_st_str(dir.path().c_str());
        return true;
    }
    bool HeadPicPath(const tag_st_stru16& name, tag_st_stru16& out) override {
        out = U16(dir.path() + "/image/head/" + U8(name));
        return true;
    }

    // A user record (replacing an earlier one).
    tag_user_info* User(uint64_t uin) {
        // A uin already present gets its existing record back, with the fields set on it earlier.
        for (auto& [u, info] : users)
            if (u == uin) return info;
        tag_user_info* info = tag_user_info::CreateInstance();
        users.emplace_back(uin, info);
        return info;
    }

    uint64_t self;
    testsupport::TempDir dir;
    FakeSender sender;
    Recorder notify;
    std::string ticket;
    bool refuseSignature = false;
    std::atomic<int> signatureRequests{0};  // read by the test thread
    std::vector<CUpdateSignatureSink*> waiting;
    uint16_t sysmsgSub = 0;
    IServerSysMsgSink* sysmsgSink = nullptr;
    std::vector<ZRMSG::tagMsgPacket*> delivered;
    std::vector<uint64_t> pulled;
    std::vector<std::pair<uint64_t, tag_user_info*>> users;
};

}  // namespace mediatest
