#pragma once
// Recognises repeated (sender, command, sequence) triples over a sliding
// window of about one minute, and numbers outgoing packets per destination
// and channel. One filter is used from its owner's thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

class CCmdSeqFilter {
public:
    // Seconds of the sliding window, one bucket each.
    static constexpr uint32_t kBuckets = 60;

    CCmdSeqFilter();

    // True when the triple arrived within the window; otherwise it is
    // recorded and false is returned.
    bool IsCmdSeqRecved(uint32_t dwUin, uint16_t wCmd, uint16_t wSeq);
    // A group message (group uin, message sequence). Kept apart from the
    // command triples: a message never counts as a repeat of a command.
    bool IsMsgSeqRecved(uint32_t dwUin, uint32_t dwMsgSeq);
    // The next outgoing sequence of (id, channel): a random start for a new
    // key, then one more each call, wrapping at 16 bits; never 0.
    uint16_t GetNextSeq(uintptr_t id, uint16_t wChannel);

    // Forgets every triple and message seen (the outgoing sequences stay).
    void ForgetSeen();

    // Triples remembered now (tests).
    size_t SeenCount() const { return m_seen.size(); }

private:
    enum : uint8_t { kKeyCmd = 0, kKeyMsg = 1 };
    struct Key {
        uint8_t cKind;
        uint32_t dwUin;
        uint16_t wFirst;
        uint16_t wSecond;
        bool operator<(const Key& o) const {
            return std::tie(cKind, dwUin, wFirst, wSecond) < std::tie(o.cKind, o.dwUin, o.wFirst, o.wSecond);
        }
    };

    bool IsRecved(const Key& key);

    std::map<std::pair<uintptr_t, uint16_t>, uint16_t> m_seqs;
    std::map<Key, uint32_t> m_seen;
    std::vector<Key> m_buckets[kBuckets];
    uint32_t m_dwBaseTime = 0;
    uint32_t m_dwBaseIndex = 0;
};
