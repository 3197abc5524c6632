#pragma once
// Helpers of the message centre's tests and benchmark: message packets and
// their texts, the bodies the server pushes (system messages carrying CC
// messages or group messages) and a recorder of the notifications.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/textconv.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/contacts/msgcodec.h"
#include "engine/core/imnotify.h"
#include "engine/storage/utilmsg.h"
#include "tests/support/quiet_notify.h"

namespace msgtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes Of(const CByteBuffer& b) { return b.GetData() ? Bytes(b.GetData(), b.GetData() + b.GetLength()) : Bytes(); }
inline Bytes Of(const tag_st_buf& b) { return b.pData ? Bytes(b.pData, b.pData + b.dwLen) : Bytes(); }
inline std::string Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}
inline Bytes FromHexText(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A packet of one text element (kind 0 buddy, 1 group); one reference for the caller.
inline ZRMSG::tagMsgPacket* TextPacket(const std::string& text, uint64_t receiver, uint32_t kind = 0) {
    auto* p = ZRMSG::tagMsgPacket::CreateInstance();
    p->uReceiverUin = receiver;
    p->dwKind = kind;
    auto* e = new tag_msg_elem_text();
    StringUTF82UTF16(text.data(), int(text.size()), e->strText);
    p->AddElem(e);
    return p;
}

inline ZRMSG::tagMsgPacket* ShakePacket(uint64_t receiver, uint32_t v1 = 3, uint32_t v2 = 9) {
    auto* p = ZRMSG::tagMsgPacket::CreateInstance();
    p->uReceiverUin = receiver;
    auto* e = new tag_msg_elem_shake();
    e->dwValue1 = v1;
    e->dwValue2 = v2;
    p->AddElem(e);
    return p;
}

// The texts of a packet's text elements, as UTF-8.
inline std::string TextOf(const ZRMSG::tagMsgPacket* p) {
    std::string out;
    for (const tag_msg_elem* e : p->arElems) {
        if (e->dwKind != MSG_ELEM_TEXT) continue;
        tag_st_str s(static_cast<const tag_msg_elem_text*>(e)->strText);
        out += s.c_str();
    }
    return out;
}

// The structured form of a packet (its font record carries the message number).
inline Bytes Structured(ZRMSG::tagMsgPacket* p) {
    CByteBuffer out;
    UtilMsg::TransferMsgPacketToMsg(p, out);
    return Of(out);
}

// The structured form of a text.
inline Bytes StructuredText(const std::string& text) {
    ZRMSG::tagMsgPacket* p = TextPacket(text, 1);
    Bytes out = Structured(p);
    p->UnlockRelease();
    return out;
}

// The body of CC 11: value, flag byte, message bytes.
inline Bytes CCMsgBody(const Bytes& msg, uint8_t flag = 1) {
    Bytes b;
    Put32(b, 0x01000000);
    b.push_back(flag);
    Append(b, msg);
    return b;
}

// The CC message from the version bytes on, as a system message carries it.
inline Bytes CCMessage(uint32_t from, uint32_t to, uint16_t ccCmd, uint16_t ccSeq, const Bytes& body,
                       uint8_t major = 38, uint8_t minor = 81) {
    Bytes b{major, minor};
    Put32(b, from);
    Put32(b, to);
    b.insert(b.end(), 16, 0);
    Put16(b, ccCmd);
    Put16(b, ccSeq);
    Put32(b, 1700000000);
    Put16(b, 3);
    Put32(b, 1);
    Append(b, body);
    return b;
}

// The URL form's prefix: inner command, value and no URLs.
inline Bytes UrlPrefix(uint16_t inner) {
    Bytes b;
    Put16(b, inner);
    Put32(b, 0);
    b.push_back(0);
    return b;
}

inline Bytes SysMsg(uint32_t from, uint32_t to, uint32_t seq, uint16_t sub, const Bytes& payload, uint16_t format = 0) {
    Bytes b;
    Put32(b, from);
    Put32(b, to);
    Put32(b, seq);
    Put32(b, 0xAABBCCDD);
    Put16(b, 0);
    Put16(b, sub);
    Put16(b, format);
    Put16(b, 0);
    Append(b, payload);
    return b;
}

// A group message payload: group code, kind, sender, sequence, value,
// information sequence, the 10-byte head and the structured message.
inline Bytes GroupPayload(uint32_t group, uint32_t sender, uint32_t seq, const Bytes& msg) {
    Bytes body(10, 0);
    body[1] = 1;
    body[2] = 1;
    Append(body, msg);
    Bytes b;
    Put32(b, group);
    b.push_back(1);
    Put32(b, sender);
    Put32(b, seq);
    Put32(b, 0);
    Put32(b, 7);
    Put16(b, uint16_t(body.size()));
    Append(b, body);
    return b;
}

struct SeenMsg {
    uint64_t sender, receiver;
    uint32_t kind;
    std::string text;
    size_t elems;
};

// Records the message notifications (any thread).
class MsgNotify : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        std::lock_guard<std::mutex> g(mu);
        logins.push_back(code);
        return true;
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* p, uint8_t r) override {
        std::lock_guard<std::mutex> g(mu);
        results.push_back({p ? p->GetMsgId() : 0, r});
        return true;
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        std::lock_guard<std::mutex> g(mu);
        came.push_back({p->uSenderUin, p->uReceiverUin, p->dwKind, TextOf(p), p->arElems.size()});
        return true;
    }
    bool OnSysMsg(uint16_t sub, tag_st_sysmsg* m) override {
        std::lock_guard<std::mutex> g(mu);
        sysmsgs.push_back({sub, Of(m->bufPayload)});
        return true;
    }
    bool OnOldSysMsg(uint16_t sub, tag_st_oldsysmsg* m) override {
        std::lock_guard<std::mutex> g(mu);
        oldsysmsgs.push_back({sub, Of(m->bufRest)});
        return true;
    }

    struct Result {
        uint64_t msgId;
        uint8_t result;
    };
    struct Sys {
        uint16_t sub;
        Bytes payload;
    };
    template <class T>
    std::vector<T> Copy(const std::vector<T>& v) {
        std::lock_guard<std::mutex> g(mu);
        return v;
    }
    std::vector<Result> Results() { return Copy(results); }
    std::vector<SeenMsg> Came() { return Copy(came); }
    std::vector<Sys> SysMsgs() { return Copy(sysmsgs); }
    std::vector<Sys> OldSysMsgs() { return Copy(oldsysmsgs); }
    std::vector<uint32_t> Logins() { return Copy(logins); }

private:
    std::mutex mu;
    std::vector<Result> results;
    std::vector<SeenMsg> came;
    std::vector<Sys> sysmsgs, oldsysmsgs;
    std::vector<uint32_t> logins;
};

}  // namespace msgtest
