// Feeds arbitrary bytes to the single-instance hand-over record reader, as a
// later process (or anything that reaches the socket) may send them. A record
// that reads must write back to the same bytes, and none of its shorter
// beginnings may read (the listener stops at the first one that does).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/singleinstance.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x4000) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<os::HandOverMessage> messages;
    if (!os::DecodeHandOver(bytes, messages)) {
        Check(messages.empty());
        return 0;
    }
    for (const auto& m : messages) Check(m.name.size() <= 255);
    Check(os::EncodeHandOver(messages) == bytes);
    std::vector<os::HandOverMessage> part;
    for (size_t n = 0; n < bytes.size(); ++n) Check(!os::DecodeHandOver(bytes.substr(0, n), part));
    return 0;
}
