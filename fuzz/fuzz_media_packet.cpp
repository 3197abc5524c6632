// Feeds arbitrary bytes to the media engine's packet input as a run of packets (each one a
// big-endian 16-bit length and its bytes): every packet is checked, reassembled, decoded
// and the pictures converted for showing, as the engine does with a peer's packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/image.h"
#include "platform/media/packets.h"
#include "platform/media/pattern.h"
#include "platform/media/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo;
    std::vector<uint8_t> bgra;
    MediaReceiver rx(MediaReceiver::Sink{
        [&](const PlanarView& pic) {
            if (pic.width <= 0 || pic.height <= 0 || pic.width > 1920 || pic.height > 1088) __builtin_trap();
            bgra.resize(static_cast<size_t>(pic.width) * pic.height * 4);
            I420ToBgra(pic, pic.width, pic.height, bgra.data());
            ReadTestPatternCounter(bgra.data(), pic.width, pic.height, pic.width * 4);
        },
        [](const int16_t*, bool) {}, [](uint8_t, uint32_t) {}, [] {}});
    rx.EnableVideo(true);
    rx.EnableAudio(true);
    uint32_t now = 0;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        const size_t n = len < size - pos ? len : size - pos;
        // A copy of exactly the packet's bytes, so that a read past its end is caught.
        std::vector<uint8_t> pkt(data + pos, data + pos + n);
        pos += n;
        PacketHeader h;
        if (!ParsePacket(pkt.data(), pkt.size(), h)) continue;
        if (h.payload != nullptr && (h.payload < pkt.data() || h.payload + h.payload_len > pkt.data() + pkt.size()))
            __builtin_trap();
        if (pkt.size() > 2048) __builtin_trap();
        rx.OnPacket(h, now += 33);
    }
    return 0;
}
