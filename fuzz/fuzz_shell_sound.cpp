// Feeds arbitrary bytes to the sound player's file reader as a WAV file (and
// its MS-ADPCM decoder), and to the video renderer as a frame image. The
// first byte picks which and, for the reader, the read size and play count.
// Whatever is accepted must stay inside its buffers (the sanitizers check),
// a reader played a bounded number of times must end, and a read never
// reports more bytes than asked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/services/CanvasRender.h"
#include "shell/services/WavFileReader.h"
#include "fuzz/fuzz_files.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const std::string& TempPath() {
    static const std::string p = fuzzfiles::Folder("shell-sound") + "/sound.wav";
    return p;
}

void Reader(const uint8_t* data, size_t size, uint8_t pick) {
    std::FILE* f = std::fopen(TempPath().c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const uint32_t plays = 1 + (pick >> 6);  // 1 to 4
    const uint32_t chunk = 1 + (static_cast<uint32_t>(pick & 0x3E) << 7);
    CWaveFileReader r(std::u16string(TempPath().begin(), TempPath().end()), plays);
    std::vector<uint8_t> buf(chunk);
    // Each play gives at most the data size (decoded: four times the
    // compressed bytes, doubled for stereo) plus one read of silence.
    const uint64_t bound = uint64_t{plays} * (uint64_t{r.DataSize()} * 8 + 64) + chunk;
    uint64_t total = 0;
    while (r.HasData()) {
        uint32_t n = chunk;
        if (r.Read(buf.data(), &n) != 0) break;
        Check(n <= chunk);
        total += n;
        Check(total <= bound + chunk);
    }
}

void Frame(const uint8_t* data, size_t size, uint8_t pick) {
    static CAVCanvasRender* render = [] {
        auto* r = new CAVCanvasRender;
        static ui::Ref<ui::Element> e = ui::MakeRef<ui::Element>();
        r->Attach(0, e.get());
        return r;
    }();
    render->PushDIB(0, data, size, static_cast<int8_t>(pick));
    render->RoutePaintNow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x40000) return 0;
    if (data[0] & 1) Reader(data + 1, size - 1, data[0]);
    else Frame(data + 1, size - 1, data[0]);
    return 0;
}
