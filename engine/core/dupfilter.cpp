/*
 * Both repeat checks build a kind-tagged key and share one lookup, which first empties the expired
 * one-second buckets of a ring. The map answers whether a key was seen; the buckets tell which
 * keys to erase as time passes. Outgoing numbering has its own map, untouched by expiry.
 */
#include "engine/core/dupfilter.h"

#include <cstdlib>

#include "platform/os/clock.h"

CCmdSeqFilter::CCmdSeqFilter() { std::srand(unsigned(os::GetTime())); }

bool CCmdSeqFilter::IsCmdSeqRecved(uint32_t dwUin, uint16_t wCmd, uint16_t wSeq) {
    return IsRecved(Key{kKeyCmd, dwUin, wCmd, wSeq});
}

bool CCmdSeqFilter::IsMsgSeqRecved(uint32_t dwUin, uint32_t dwMsgSeq) {
    return IsRecved(Key{kKeyMsg, dwUin, uint16_t(dwMsgSeq), uint16_t(dwMsgSeq >> 16)});
}

bool CCmdSeqFilter::IsRecved(const Key& key) {
    uint32_t now = os::GetTickCount();
    uint32_t elapsed = (now - m_dwBaseTime) / 1000;
    if (elapsed > kBuckets - 1) {
        // At 61 s elapsed, stale is 2: the two oldest buckets are emptied, the base moves 2 s and
        // a new key goes 59 buckets past the base.
        uint32_t stale = elapsed - (kBuckets - 1);
        for (uint32_t i = 0; i < stale && i < kBuckets; ++i) {
            std::vector<Key>& bucket = m_buckets[(m_dwBaseIndex + i) % kBuckets];
            for (const Key& k : bucket) m_seen.erase(k);
            bucket.clear();
        }
        m_dwBaseIndex = (m_dwBaseIndex + stale) % kBuckets;
        // Buckets stay on whole seconds from the base, so that a triple is
        // kept no longer than its second is inside the window. Once every
        // bucket is empty the window simply starts anew.
        m_dwBaseTime = stale < kBuckets ? m_dwBaseTime + stale * 1000 : now - (kBuckets - 1) * 1000;
        elapsed = kBuckets - 1;
    }
    if (m_seen.count(key)) return true;
    m_buckets[(m_dwBaseIndex + elapsed) % kBuckets].push_back(key);
    m_seen[key] = now;
    return false;
}

void CCmdSeqFilter::ForgetSeen() {
    // Both are cleared together: a key left in a bucket would later erase its newer record.
    m_seen.clear();
    for (std::vector<Key>& bucket : m_buckets) bucket.clear();
}

uint16_t CCmdSeqFilter::GetNextSeq(uintptr_t id, uint16_t wChannel) {
    auto k = std::make_pair(id, wChannel);
    auto it = m_seqs.find(k);
    uint16_t seq = it == m_seqs.end() ? uint16_t(std::rand() & 0x7FFF) : uint16_t(it->second + 1);
    if (seq == 0) seq = 1;
    m_seqs[k] = seq;
    return seq;
}
