/*
 * Answers the two push-to-talk sub-commands and remembers each clip between them. An accepted
 * upload request reserves a slot in the offline module and files a Clip under a new file key; the
 * later done request looks that key up, checks that the slot has its data and pushes one
 * announcement to the receiver. The control commands set the results and show or clear this state.
 */
#include "tools/localsvc/talk_server.h"

#include <cstdlib>

#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;
using namespace slot;

// cs and slots are kept as references, so both must outlive this object.
TalkServer::TalkServer(CsServer& cs, OfflineServer& slots, uint16_t httpPort, SessionLookup sessions,
                       SysMsgSender sysmsg)
    : m_cs(cs), m_slots(slots), m_httpPort(httpPort), m_sessions(std::move(sessions)), m_sysmsg(std::move(sysmsg)) {}

bool TalkServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdPushToTalk) return false;
    // The first plain byte is the sub-command. Others than 1 and 3 produce an empty body, yet
    // OnRequest still returns true, because the command number alone decides whether the packet
    // belongs here.
    slot::Answer(m_cs, m_sessions, session, cp, faults, [&](uint32_t uin, const Bytes& plain) {
        if (plain[0] == 1) return OnUpload(uin, plain);
        if (plain[0] == 3) return OnUploadDone(uin, plain);
        return Bytes();
    });
    return true;
}

Bytes TalkServer::OnUpload(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t sender = 0, receiver = 0, z1 = 0, z2 = 0, seq = 0, size = 0, trailing = 0;
    Bytes sig, md5, trail;
    std::string name;
    // Fields are read strictly in order, so even those not used later must be consumed to reach
    // the ones behind them. A body that ends early gives an empty answer and creates no clip.
    if (!r.U8(sub) || !r.U32(sender) || !r.U32(receiver) || !r.U32(z1) || !r.U32(z2) || !r.U32(seq) ||
        !Blob16(r, sig) || !r.U32(size) || !Blob16(r, md5) || !Text16(r, name) || !r.U32(trailing) || !Blob16(r, trail))
        return {};
    Bytes out;
    Put8(out, 1);
    uint32_t result = m_results.Of(1);
    // A result set by the control command takes precedence; otherwise the sender field must name
    // the session's own account and the MD5 must be 16 bytes.
    if (result == 0 && (sender != uin || sig.empty() || size == 0 || md5.size() != 16)) result = 1;
    Put32(out, result);
    if (result != 0) {
        PutText16(out, "upload refused");
        return out;
    }
    Clip c;
    c.from = uin;
    c.to = receiver;
    c.md5 = md5;
    // This call comes before the file key and the copy into m_clips because both use the keys it
    // fills in. The counter keeps file keys distinct: the first clip with a ukey starting ab cd ef
    // 01 becomes "talk1-abcdef01".
    m_slots.AddSlot(uin, receiver, md5, size, name, c.ukey, c.rkey);
    std::string fileKey = "talk" + std::to_string(m_next++) + "-" + ToHex(c.ukey).substr(0, 8);
    m_clips[fileKey] = c;
    PutText16(out, "ok");
    Put32(out, kLoopback);
    Put16(out, m_httpPort);
    PutText16(out, fileKey);
    PutBlob16(out, c.ukey);
    Put8(out, 0);
    Put32(out, m_slots.BlockSize());
    Put32(out, 0);
    PutBlob16(out, {});
    return out;
}

Bytes TalkServer::OnUploadDone(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t receiver = 0;
    std::string name, fileKey;
    Bytes trail;
    if (!r.U8(sub) || !r.U32(receiver) || !Text16(r, name) || !Text16(r, fileKey) || !Blob16(r, trail)) return {};
    // Recorded before any check, so "lastname" shows the name of a refused request as well.
    m_lastName = name;
    Bytes out;
    Put8(out, 3);
    uint32_t result = m_results.Of(3);
    auto it = m_clips.find(fileKey);
    std::string data;
    // The order matters: the iterator is dereferenced only after the end test. A result of 0 past
    // this point therefore means that the clip exists.
    if (result == 0 && (it == m_clips.end() || it->second.from != uin || it->second.to != receiver ||
                        !m_slots.SlotData(it->second.ukey, data)))
        result = 1;
    Put32(out, result);
    PutText16(out, result == 0 ? "ok" : "not uploaded");
    if (result != 0) return out;
    Clip& c = it->second;
    if (!c.announced && m_sysmsg) {
        // Marked before sending, so a repeated done request is answered "ok" without a second
        // push. The receiver is given rkey, while the uploader was given ukey.
        c.announced = true;
        Bytes push;
        Put8(push, 4);
        Put32(push, 0);
        PutText16(push, name);
        PutText16(push, fileKey);
        PutBlob16(push, c.md5);
        PutBlob16(push, c.rkey);
        Put32(push, kLoopback);
        Put16(push, m_httpPort);
        PutBlob16(push, {});
        m_sysmsg(c.to, c.from, kSubTalkAnnounce, push);
    }
    return out;
}

std::string TalkServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err no command";
    if (a[0] == "result" && a.size() == 3) {
        m_results.Set(uint8_t(std::strtoul(a[1].c_str(), nullptr, 0)),
                      uint32_t(std::strtoul(a[2].c_str(), nullptr, 0)));
        return "ok";
    }
    if (a[0] == "clips") {
        std::string out = "ok " + std::to_string(m_clips.size());
        // One clip from 100 to 200 reads "ok 1 talk1-abcdef01:100:200:uploading".
        for (const auto& [k, c] : m_clips)
            out += " " + k + ":" + std::to_string(c.from) + ":" + std::to_string(c.to) + ":" +
                   (c.announced ? "announced" : "uploading");
        return out;
    }
    if (a[0] == "lastname") return "ok " + (m_lastName.empty() ? std::string("-") : ToWord(m_lastName));
    if (a[0] == "reset") {
        // m_next is left running, so file keys handed out before a reset are not issued again; a
        // done request for one of them gets result 1.
        m_clips.clear();
        m_results.Clear();
        m_lastName.clear();
        return "ok";
    }
    return "err unknown talk command";
}

}  // namespace localsvc
