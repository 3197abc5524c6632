// VP8 encode plus decode on one core, in frames per second, at the call's 480x360 and at
// 640x480, with the engine's real-time settings. The picture is the engine's test pattern,
// plain (third argument 0) or with fresh grain on every frame (1), which is closer to a
// camera's noise and harder to code.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/media/codecs.h"
#include "platform/media/image.h"
#include "platform/media/pattern.h"

namespace {

void BM_Vp8EncodeDecode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const bool grain = state.range(2) != 0;
    // Pictures drawn beforehand so that only coding is timed.
    std::vector<velmo::I420Image> pics(30);
    for (size_t i = 0; i < pics.size(); ++i) {
        pics[i].Resize(w, h);
        velmo::DrawTestPattern(static_cast<uint32_t>(i), pics[i]);
        if (grain) {
            uint32_t x = 12345u + static_cast<uint32_t>(i);
            for (int p = 0; p < w * h; ++p) {
                x = x * 1103515245u + 12345u;
                const int v = pics[i].Y()[p] + static_cast<int>((x >> 16) % 17) - 8;
                pics[i].Y()[p] = static_cast<uint8_t>(v < 16 ? 16 : (v > 235 ? 235 : v));
            }
        }
    }
    velmo::Vp8Encoder enc;
    velmo::Vp8Decoder dec;
    if (!enc.Open(w, h, 500, 30) || !dec.Open()) {
        state.SkipWithError("codec open failed");
        return;
    }
    uint32_t n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const velmo::I420Image& pic = pics[n % pics.size()];
        enc.Encode(pic, n * 33, false, [&](const uint8_t* data, size_t len, bool) {
            velmo::PlanarView out;
            if (!dec.Decode(data, len, out)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(out.y);
            bytes += len;
        });
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_per_frame"] = n ? static_cast<double>(bytes) / n : 0;
}
BENCHMARK(BM_Vp8EncodeDecode)
    ->ArgNames({"w", "h", "grain"})
    ->Args({480, 360, 0})
    ->Args({640, 480, 0})
    ->Args({480, 360, 1})
    ->Args({640, 480, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
