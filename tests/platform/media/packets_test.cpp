// The engine's packet rules, frame reassembly and the receiving half of a call, driven
// directly: malformed packets, fragments lost or reordered, key-frame requests and
// concealment of lost sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/media/codecs.h"
#include "platform/media/image.h"
#include "platform/media/packets.h"
#include "platform/media/pattern.h"
#include "platform/media/receiver.h"
#include "platform/media/settings.h"
#include "platform/media/velmo.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies each packet out of the callback, so the list outlives FragmentFrame. Entry i is fragment
// i, which the tests count on when they drop, reorder or alter one by its place.
std::vector<Bytes> Fragments(uint8_t epoch, uint32_t frame, bool key, const Bytes& data) {
    std::vector<Bytes> out;
    EXPECT_TRUE(FragmentFrame(epoch, frame, key, data.data(), data.size(), [&](const uint8_t* p, size_t n) {
        out.emplace_back(p, p + n);
        return true;
    }));
    return out;
}

// Neighbouring bytes differ by 31 modulo 256, so a fragment put at a wrong offset shows in a
// compare. The bytes repeat every 256, so only a shift by a multiple of 256 would go unseen.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// High byte first, the packet's byte order. It overwrites in place and never grows b, so at + 1
// must lie inside the packet.
void Set16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// The shifts run 24, 16, 8, 0: 100000 (0x000186A0) is written as 00 01 86 A0.
void Set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---- packet rules ----

struct BadPacket {
    const char* what;
    Bytes packet;
};

// Each case starts from a well-formed packet and breaks one rule, so that no other check can be
// what refuses it. A new rule in ParsePacket needs its case here, with the remaining fields kept
// consistent.
std::vector<BadPacket> BadPackets() {
    const Bytes frag = Fragments(1, 7, true, Pattern(5000, 1))[0];  // first of three, full
    // The only fragment of the three that may be shorter than a full payload.
    const Bytes last = Fragments(1, 7, true, Pattern(5000, 1))[2];
    Bytes audio;
    BuildAudioPacket(1, 3, Pattern(40, 2).data(), 40, audio);
    Bytes keyreq;
    BuildKeyRequest(1, 9, keyreq);
    std::vector<BadPacket> v;
    v.push_back({"empty", {}});
    v.push_back({"seven bytes", Bytes(keyreq.begin(), keyreq.begin() + 7)});
    Bytes big = frag;
    big.push_back(0);
    v.push_back({"2049 bytes", big});
    Bytes magic = keyreq;
    magic[0] = 0xC6;
    v.push_back({"wrong magic", magic});
    Bytes kind = keyreq;
    kind[1] = 9;
    v.push_back({"unknown kind", kind});
    v.push_back({"video header only", Bytes(frag.begin(), frag.begin() + kVideoHeaderBytes)});
    Bytes count0 = frag;
    // Offsets in a video packet: the fragment index at 8, the fragment count at 10, the frame size
    // at 12. If the header's layout changes, the edits here must move with it.
    Set16(count0, 10, 0);
    v.push_back({"fragment count 0", count0});
    Bytes index = frag;
    // The count is 3, so the valid indexes are 0 to 2 and this is the first one past the end.
    Set16(index, 8, 3);
    v.push_back({"fragment index = count", index});
    Bytes index_hi = frag;
    // The largest 16-bit value, where index + 1 would wrap to 0 if it were computed in 16 bits.
    Set16(index_hi, 8, 0xFFFF);
    v.push_back({"fragment index 65535", index_hi});
    Bytes many = frag;
    Set16(many, 10, kMaxFragments + 1);
    // The frame size is raised along with the count, so the two still agree and only the limit on
    // fragments is broken.
    Set32(many, 12, static_cast<uint32_t>(kFragmentPayload * (kMaxFragments + 1)));
    v.push_back({"too many fragments", many});
    Bytes total = frag;
    // 5000 bytes take three fragments, so a payload is under 2500 bytes and 100000 bytes need more
    // than 40 of them, not 3.
    Set32(total, 12, 100000);
    v.push_back({"frame size disagrees with count", total});
    Bytes total0 = frag;
    Set32(total0, 12, 0);
    v.push_back({"frame size 0", total0});
    // Only the last fragment may be short: the first of three must be full, even if just one byte
    // is missing.
    v.push_back({"short middle fragment", Bytes(frag.begin(), frag.end() - 1)});
    Bytes long_last = last;
    long_last.push_back(0);
    v.push_back({"last fragment past the frame", long_last});
    Bytes vflags = frag;
    vflags[2] = 0x82;
    v.push_back({"unknown video flags", vflags});
    v.push_back({"sound without payload", Bytes(audio.begin(), audio.begin() + kAudioHeaderBytes)});
    Bytes huge_audio(kAudioHeaderBytes + kMaxOpusPacket + 1, 0);
    // The header is a real one, so the length alone, one byte over the limit, is wrong.
    std::copy(audio.begin(), audio.begin() + kAudioHeaderBytes, huge_audio.begin());
    v.push_back({"sound payload above 1275", huge_audio});
    Bytes long_req = keyreq;
    long_req.push_back(0);
    v.push_back({"key request with a tail", long_req});
    return v;
}

TEST(MediaPacketRules, MalformedPacketsAreRefused) {
    for (const BadPacket& c : BadPackets()) {
        PacketHeader h;
        // A marker set beforehand: if a refusal wrote the kind before failing, the second check
        // would show it.
        h.kind = 0x55;
        EXPECT_FALSE(ParsePacket(c.packet.data(), c.packet.size(), h)) << c.what;
        EXPECT_EQ(h.kind, 0x55) << c.what << ": nothing filled";
    }
    PacketHeader h;
    // A null pointer has to be refused even with a length that is not zero.
    EXPECT_FALSE(ParsePacket(nullptr, 8, h));
}

TEST(MediaPacketRules, FragmentsStayWithinTheChannelSlotAndRebuildTheFrame) {
    struct Case {
        size_t size;
        size_t packets;
    };
    // The sizes sit at the borders: one byte, exactly one full payload, one byte more (which opens
    // a second packet), a size in between, and the largest frame allowed.
    const Case cases[] = {{1, 1}, {kFragmentPayload, 1}, {kFragmentPayload + 1, 2}, {30000, 15},
                          {kFragmentPayload * kMaxFragments, kMaxFragments}};
    for (const Case& c : cases) {
        const Bytes frame = Pattern(c.size, static_cast<uint8_t>(c.size));
        std::vector<Bytes> pkts = Fragments(4, 11, false, frame);
        ASSERT_EQ(pkts.size(), c.packets) << c.size;
        // Arrival in reverse order still rebuilds the frame once.
        std::reverse(pkts.begin(), pkts.end());
        Reassembler r;
        int done = 0;
        for (const Bytes& p : pkts) {
            EXPECT_LE(p.size(), kMaxPacketBytes);
            PacketHeader h;
            ASSERT_TRUE(ParsePacket(p.data(), p.size(), h)) << c.size;
            r.Add(h, [&](const Reassembler::Frame& f) {
                ++done;
                EXPECT_EQ(f.number, 11u);
                EXPECT_FALSE(f.key);
                // ASSERT leaves only this lambda, but that is enough to keep the compare below
                // from reading past the shorter buffer.
                ASSERT_EQ(f.len, frame.size());
                EXPECT_EQ(0, std::memcmp(f.data, frame.data(), f.len));
            });
        }
        EXPECT_EQ(done, 1) << c.size;
    }
    // One byte above the largest frame: it is refused as a whole, not cut short.
    const Bytes too_big(kFragmentPayload * kMaxFragments + 1, 0);
    EXPECT_FALSE(FragmentFrame(0, 0, true, too_big.data(), too_big.size(), [](const uint8_t*, size_t) { return true; }));
}

TEST(MediaPacketRules, AFrameMissingAFragmentIsGivenUpWhenALaterOneCompletes) {
    const Bytes f1 = Pattern(5000, 1);
    const Bytes f2 = Pattern(3000, 2);
    std::vector<Bytes> p1 = Fragments(2, 1, false, f1);
    std::vector<Bytes> p2 = Fragments(2, 2, false, f2);
    Reassembler r;
    std::vector<uint32_t> out;
    auto add = [&](const Bytes& p) {
        PacketHeader h;
        ASSERT_TRUE(ParsePacket(p.data(), p.size(), h));
        r.Add(h, [&](const Reassembler::Frame& f) { out.push_back(f.number); });
    };
    add(p1[0]);
    add(p1[2]);  // p1[1] is lost
    add(p2[0]);
    add(p2[1]);
    add(p1[1]);  // too late: frame 1 was given up
    add(p2[1]);  // a repeat changes nothing
    // Frame 2 completes with p2[1], which gives up frame 1. The late p1[1] must not revive frame
    // 1, and the repeated p2[1] must not deliver frame 2 again.
    EXPECT_EQ(out, std::vector<uint32_t>{2});
    EXPECT_EQ(r.TakeLost(), 1u);
}

TEST(MediaPacketRules, FragmentsThatDisagreeWithTheirFrameAreIgnored) {
    std::vector<Bytes> p = Fragments(2, 5, false, Pattern(5000, 3));
    // A second "fragment 1" claiming another frame size, then the real ones.
    std::vector<Bytes> other = Fragments(2, 5, false, Pattern(4500, 4));
    Reassembler r;
    int done = 0;
    for (const Bytes* b : {&p[0], &other[1], &p[1], &p[2]}) {
        PacketHeader h;
        ASSERT_TRUE(ParsePacket(b->data(), b->size(), h));
        r.Add(h, [&](const Reassembler::Frame& f) {
            ++done;
            EXPECT_EQ(f.len, 5000u);
        });
    }
    EXPECT_EQ(done, 1);
}

// ---- the test pattern ----

TEST(MediaTestPattern, CounterReadsBackFromTheBgraPicture) {
    for (uint32_t counter : {0u, 1u, 0x5A5A5A5Au, 0xFFFFFFFFu}) {
        I420Image img;
        img.Resize(480, 360);
        DrawTestPattern(counter, img);
        std::vector<uint8_t> bgra(480 * 360 * 4);
        I420ToBgra(ViewOf(img), 480, 360, bgra.data());
        // The result is 64 bits wide so that a counter of 0xFFFFFFFF reads as 4294967295 and stays
        // distinct from -1, which means no pattern was found.
        EXPECT_EQ(ReadTestPatternCounter(bgra.data(), 480, 360, 480 * 4), static_cast<int64_t>(counter));
    }
    std::vector<uint8_t> grey(480 * 360 * 4, 128);
    EXPECT_EQ(ReadTestPatternCounter(grey.data(), 480, 360, 480 * 4), -1);
}

// The pattern's pixels, frame by frame, as the synthetic camera has always drawn them
// (an FNV-1a hash of the three planes): drawing it faster must not change it.
TEST(MediaTestPattern, ThePictureStaysTheSame) {
    struct Row {
        int w, h;
        uint32_t counter;
        uint32_t hash;
    };
    const Row rows[] = {{480, 360, 0, 3577289941u},      {480, 360, 1, 2976676293u}, {480, 360, 77, 3953859813u},
                        {480, 360, 123456, 3827095021u}, {64, 48, 5, 2340668997u},   {130, 98, 999, 153206960u}};
    for (const Row& r : rows) {
        I420Image img;
        img.Resize(r.w, r.h);
        // A known fill before drawing: bytes the drawing leaves alone would still hash the same on
        // every run.
        std::fill(img.data.begin(), img.data.end(), uint8_t{7});
        DrawTestPattern(r.counter, img);
        uint32_t h = 2166136261u;
        // The order is xor, then multiply, and the product is meant to wrap at 32 bits. Any other
        // order or width gives different hashes from those in the table.
        for (uint8_t b : img.data) h = (h ^ b) * 16777619u;
        EXPECT_EQ(h, r.hash) << r.w << "x" << r.h << " frame " << r.counter;
    }
}

// BGRA from I420 (BT.601, studio range), each output pixel from the source pixel its
// place maps to (nearest, rounded down) and that pixel's chroma sample; checked against
// the formula pixel by pixel on noise, at the source's size and scaled both ways.
TEST(MediaImage, BgraPixelsFollowTheFormulaAtAnySize) {
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    // A fixed seed, so a failing pixel turns up again at the same place on the next run.
    std::mt19937 rng(7);
    const struct {
        int sw, sh, ow, oh;
    } sizes[] = {{64, 48, 64, 48}, {64, 48, 40, 30}, {48, 36, 64, 48}, {480, 360, 480, 360}, {480, 360, 338, 254},
                 {38, 18, 38, 18}};
    for (const auto& z : sizes) {
        I420Image img;
        img.Resize(z.sw, z.sh);
        for (uint8_t& b : img.data) b = static_cast<uint8_t>(rng());
        const PlanarView pic = ViewOf(img);
        std::vector<uint8_t> out(static_cast<size_t>(z.ow) * z.oh * 4);
        I420ToBgra(pic, z.ow, z.oh, out.data());
        // Stops after five bad pixels per size; the break below counts a pixel once, however many
        // of its bytes differ.
        int bad = 0;
        for (int y = 0; y < z.oh && bad < 5; ++y)
            for (int x = 0; x < z.ow && bad < 5; ++x) {
                // Integer division rounds down: from 48 wide to 64, x = 1, 2, 3 read source
                // columns 0, 1, 2 (48, 96 and 144 over 64).
                const int sx = x * z.sw / z.ow, sy = y * z.sh / z.oh;
                // Scales studio range to full range in 1/256 steps: luma 16 gives 0, and 235 gives
                // (298 * 219 + 128) >> 8 = 255. Luma above 235 goes past 255, hence the clamp.
                const int c = 298 * (pic.y[sy * pic.y_stride + sx] - 16);
                // Chroma has half the resolution both ways, so source columns 2 and 3 share sample
                // 1.
                const int d = pic.u[(sy / 2) * pic.u_stride + sx / 2] - 128;
                const int e = pic.v[(sy / 2) * pic.v_stride + sx / 2] - 128;
                const uint8_t* p = &out[(static_cast<size_t>(y) * z.ow + x) * 4];
                const int want[4] = {clamp((c + 516 * d + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8),
                                     clamp((c + 409 * e + 128) >> 8), 255};
                for (int k = 0; k < 4; ++k)
                    if (p[k] != want[k]) {
                        ADD_FAILURE() << z.sw << "x" << z.sh << " -> " << z.ow << "x" << z.oh << " at " << x << "," << y
                                      << " byte " << k << ": " << int(p[k]) << " not " << want[k];
                        ++bad;
                        break;
                    }
            }
    }
}

// ---- the receiving half ----

struct Sent {
    std::vector<std::vector<Bytes>> video;  // packets per frame
    std::vector<bool> key;
};

// Joins a real encoder to the receiver through packets, with no network or clock. Code makes the
// packets of one frame, the test drops what it likes, and Feed hands over the rest at a time it
// chooses. The sink's callbacks record what came out, which the tests then compare.
class MediaReceiverTest : public ::testing::Test {
protected:
    MediaReceiverTest()
        : rx_(MediaReceiver::Sink{
              [this](const PlanarView& pic) {
                  std::vector<uint8_t> bgra(static_cast<size_t>(pic.width) * pic.height * 4);
                  I420ToBgra(pic, pic.width, pic.height, bgra.data());
                  // Reads the frame number back out of the decoded picture, so counters_ lists
                  // which frames were shown and in what order. A picture too damaged to read would
                  // add -1.
                  counters_.push_back(ReadTestPatternCounter(bgra.data(), pic.width, pic.height, pic.width * 4));
              },
              [this](const int16_t*, bool concealed) { (concealed ? concealed_ : decoded_)++; },
              [this](uint8_t, uint32_t) { ++requests_; }, [this] { ++asked_; }}) {
        EXPECT_TRUE(enc_.Open(480, 360, 500, 30));
        img_.Resize(480, 360);
        rx_.EnableVideo(true);
        rx_.EnableAudio(true);
    }

    // Codes frame n of the pattern; returns its packets.
    std::vector<Bytes> Code(uint32_t n, bool force_key) {
        // The encoder keeps state between frames, so call this once per frame in rising order,
        // also for frames that will be dropped. The time given is n * 33 ms, about 30 frames a
        // second.
        DrawTestPattern(n, img_);
        std::vector<Bytes> pkts;
        enc_.Encode(img_, n * 33, force_key, [&](const uint8_t* d, size_t len, bool key) {
            pkts = Fragments(1, n, key, Bytes(d, d + len));
        });
        return pkts;
    }
    // A packet that fails to parse ends only this call, not the test that made it.
    void Feed(const std::vector<Bytes>& pkts, uint32_t now) {
        for (const Bytes& p : pkts) {
            PacketHeader h;
            ASSERT_TRUE(ParsePacket(p.data(), p.size(), h));
            rx_.OnPacket(h, now);
        }
    }

    Vp8Encoder enc_;
    I420Image img_;
    // Its callbacks write to the members declared below it, so they must not run while rx_ itself
    // is being built or destroyed.
    MediaReceiver rx_;
    std::vector<int64_t> counters_;
    int decoded_ = 0;
    int concealed_ = 0;
    int requests_ = 0;
    int asked_ = 0;
};

TEST_F(MediaReceiverTest, LostVideoFrameStopsDecodingUntilAKeyFrameAndAsksForOne) {
    uint32_t now = 1000;
    // Frame 0 needs no forced key: the first frame of a VP8 stream is a key frame anyway.
    for (uint32_t n = 0; n < 3; ++n) Feed(Code(n, false), now += 33);
    std::vector<Bytes> lost = Code(3, false);
    Feed({lost.begin(), lost.end() - 1}, now += 33);  // one fragment short of a frame
    for (uint32_t n = 4; n < 8; ++n) Feed(Code(n, false), now += 33);
    // Frames 4..7 arrived within 250 ms of the first request: one request only.
    EXPECT_EQ(requests_, 1);
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), counters_);
    // Frame 4 completes at 1165 and exposes the loss of frame 3; frame 7 comes at 1264, still
    // inside the gap. This frame comes at 1564, 399 ms after the first request, so a second one is
    // due.
    Feed(Code(8, false), now += 300);
    EXPECT_EQ(requests_, 2) << "asked again after the gap";
    Feed(Code(9, true), now += 33);
    Feed(Code(10, false), now += 33);
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 9, 10}), counters_);
    EXPECT_EQ(rx_.GetStats().video_decoded, 5u);
    // Frame 3 never completed; 4 to 8 did, but they build on it and cannot be decoded, so they
    // count as lost too.
    EXPECT_EQ(rx_.GetStats().video_lost, 6u);  // 3 to 8
    Bytes req;
    BuildKeyRequest(1, 2, req);
    Feed({req}, now);
    EXPECT_EQ(asked_, 1);
}

TEST_F(MediaReceiverTest, KeyFrameTooLargeForAnyCameraIsRefused) {
    Bytes fake = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0xFF, 0x3F, 0, 0, 0, 0};
    // Feed checks that the packets are well formed, so the refusal has to come from the receiver
    // looking at the frame. It is then treated like a loss: no picture, one lost frame, one
    // request.
    Feed(Fragments(1, 0, true, fake), 10);
    EXPECT_TRUE(counters_.empty());
    EXPECT_EQ(rx_.GetStats().video_lost, 1u);
    EXPECT_EQ(requests_, 1);
}

TEST_F(MediaReceiverTest, LostSoundFramesAreConcealed) {
    OpusCoder coder;
    ASSERT_TRUE(coder.OpenEncoder(24000));
    std::vector<int16_t> pcm(kAudioFrameSamples);
    // One single gap and one of two frames. None is at the end, because a gap shows only when a
    // later packet arrives: 4 reveals 3, and 8 reveals both 6 and 7.
    const std::vector<uint32_t> drop = {3, 6, 7};
    for (uint32_t n = 0; n < 12; ++n) {
        // A sawtooth from 0 to 7920, repeating every 100 samples; n * 960 shifts its start, so
        // frame 1 begins at 60 * 80 = 4800.
        for (int i = 0; i < kAudioFrameSamples; ++i) pcm[i] = static_cast<int16_t>(((i + n * 960) % 100) * 80);
        Bytes opus;
        // Dropped frames are encoded as well, since the coder carries state from frame to frame
        // and a real sender would not know of the loss.
        ASSERT_TRUE(coder.Encode(pcm.data(), opus));
        if (std::find(drop.begin(), drop.end(), n) != drop.end()) continue;
        Bytes pkt;
        BuildAudioPacket(5, n, opus.data(), opus.size(), pkt);
        Feed({pkt}, 0);
        if (n == 5) Feed({pkt}, 0);  // a repeat is not played twice
    }
    // Of 12 frames 3 were dropped, which leaves 9; the repeat of frame 5 would make it 10 if it
    // were played.
    EXPECT_EQ(decoded_, 9);
    EXPECT_EQ(concealed_, 3);
    EXPECT_EQ(rx_.GetStats().audio_concealed, 3u);
}

// ---- test settings ----

TEST(MediaTestSettings, SpecTextGivesDevicesAndResults) {
    // Covers the forms accepted: a space after a semicolon, a hexadecimal result, names split at
    // the bar, and an unknown key, which is passed over.
    TestSettings s = ParseTestSettings("cameras=2; open=0x800705AA;mics=Mic A|麦克风;speakers=;levels=0,150,-3,40;bogus=1");
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.cameras, 2);
    EXPECT_EQ(s.open_result, kCaptureOpenFailed);
    EXPECT_TRUE(s.mics_given);
    EXPECT_EQ(s.mics, (std::vector<std::string>{"Mic A", "麦克风"}));
    // An empty list still counts as given, which keeps "no speakers" apart from "speakers not
    // mentioned".
    EXPECT_TRUE(s.speakers_given);
    EXPECT_TRUE(s.speakers.empty());
    // Levels are limited to 0 to 100: 150 becomes 100 and -3 becomes 0.
    EXPECT_EQ(s.levels, (std::vector<int>{0, 100, 0, 40}));

    // A value that is no number, an empty value and a word without an equals sign set nothing, so
    // the settings stay inactive and cameras keeps its -1.
    TestSettings none = ParseTestSettings("cameras=x;open=;junk");
    EXPECT_FALSE(none.active);
    EXPECT_EQ(none.cameras, -1);
    EXPECT_FALSE(ParseTestSettings(nullptr).active);
}

}  // namespace
}  // namespace velmo
