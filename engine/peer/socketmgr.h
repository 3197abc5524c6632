#pragma once
// CZRSocketMgr: the select loop of the mini long connection. It keeps every
// asynchronous socket with the events it wants, runs one pass per turn of
// the long-connection thread and calls the sockets back. Its entry points
// assert the long-connection thread (IM_THREAD_ONLY). Sockets are watched
// with poll(); the pass keeps the order by handle and the limit of 64 handles
// per set.
#include <poll.h>

#include <cstdint>
#include <map>
#include <vector>

#include "engine/core/msgqueue.h"

class CZRAsyncSocket;

// Event bits of a socket's mask.
enum : uint32_t {
    FD_READ = 0x01,
    FD_WRITE = 0x02,
    FD_ACCEPT = 0x08,
    FD_CONNECT = 0x10,
    FD_CLOSE = 0x20,
};

class CZRSocketMgr : public CMsgProc {
public:
    // Message that removes a handle's entry and closes the handle (its
    // payload holds the handle).
    static constexpr uint32_t kMsgCloseHandle = 100;
    static constexpr size_t kMaxPerSet = 64;
    static constexpr int kSelectTimeoutMs = 1;

    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    bool AttachHandle(int hSocket, CZRAsyncSocket* pSink, uint32_t dwMask);
    bool SetEvent(int hSocket, uint32_t dwBits);
    bool ClearEvent(int hSocket, uint32_t dwBits);
    bool ClearSink(int hSocket);
    // Removes the entry and closes the handle on a later pass (message 100,
    // or the manager's own list when the message is refused or dropped).
    void CloseLater(int hSocket);
    // One pass; true when at least one socket was ready.
    bool Select();

    // The descriptors a pass would watch (for the thread's idle wait).
    void AddPollFds(std::vector<pollfd>& fds);

    // For tests.
    bool HasHandle(int hSocket) const { return m_entries.count(uint32_t(hSocket)) != 0; }
    uint32_t GetMask(int hSocket) const;
    size_t EntryCount() const { return m_entries.size(); }

private:
    struct Entry {
        CZRAsyncSocket* pSink;
        uint32_t dwMask;
    };
    class CloseHandlePayload;
    // Builds the watch list in handle order; each set takes at most 64 handles.
    void BuildFdSets(std::vector<pollfd>& fds, std::vector<uint32_t>& handles, std::vector<uint8_t>& sets);
    void Remove(uint32_t handle);
    void CloseDeferred();

    std::map<uint32_t, Entry> m_entries;
    std::vector<int> m_deferredClose;
    uint32_t m_dwMaxHandle = 0;
};

CZRSocketMgr* GetSocketMgr();
