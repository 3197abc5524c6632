#pragma once
// One running instance per user: the first instance holds a lock in the user's
// runtime folder and listens on a local socket beside it; a later instance
// finds the lock taken and hands its messages over through that socket. The
// first instance posts each one to its window found by title or class name.
#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct HandOverMessage {
    enum class Find : uint8_t { ByClass = 0, ByTitle = 1 };
    Find find = Find::ByClass;
    std::string name;  // window class or title (at most 255 bytes)
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

class SingleInstance {
public:
    // Takes the lock "<dir>/<name>.lock" (dir empty: UserRuntimeDir()).
    explicit SingleInstance(const std::string& name, const std::string& dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process holds the lock; a lock that cannot be made at all
    // also counts as first, so the program still starts.
    bool IsFirst() const { return first_; }

    // First instance: accepts hand-overs on a thread of its own from now on,
    // only from processes of the same user. False when not first or the
    // socket cannot be made. Hand-overs before this call are refused.
    bool Listen();
    // Number of messages posted so far from hand-overs (tests).
    uint32_t HandedOverCount() const;

    // Later instance: sends the messages and waits up to ms (real time) for
    // the first instance to take them. False when there is nobody listening.
    bool HandOver(const std::vector<HandOverMessage>& messages, uint32_t ms = 2000);

    // Paths of the lock and the socket.
    const std::string& LockPath() const { return lockPath_; }
    const std::string& SocketPath() const { return socketPath_; }

    struct Listener;

private:
    std::string lockPath_;
    std::string socketPath_;
    int lockFd_ = -1;
    bool first_ = false;
    Listener* listener_ = nullptr;
};

// The hand-over record on the socket (exposed for tests): "CVHO", count (u8),
// then per message: find (u8), message (u32), wParam (u64), lParam (i64),
// name length (u8) and name; little-endian.
std::string EncodeHandOver(const std::vector<HandOverMessage>& messages);
// False for a record that is short, too long, or malformed.
bool DecodeHandOver(const std::string& bytes, std::vector<HandOverMessage>& messages);

}  // namespace os
