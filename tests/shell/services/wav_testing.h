/*
 * Builds RIFF/WAVE files in memory from a short description and replaces the real sound devices
 * with recording ones. The Put helpers append fields to byte vectors, MakeWav joins them into
 * chunks, and WriteFile stores the result for a player to open. FakeDevices passes out a maker
 * function; every device it makes shares its record with the FakeDevices object, so a test can
 * still read the record after the player drops the device. Makers and devices hold a plain pointer
 * back, so the FakeDevices object must outlive them.
 */
#pragma once
// Sound files made by the sound-player tests, and a sound output that keeps
// what it was given and returns its blocks when the test says so.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/services/WavOut.h"

namespace wavtest {

// Low byte first, as RIFF needs: 0x1234 is stored as 34 12. Bits above the lowest 16 are dropped.
inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}
// Copies exactly four characters without the terminator, so shorter ids need padding, as in "fmt
// ".
inline void PutId(std::vector<uint8_t>& v, const char* id) { v.insert(v.end(), id, id + 4); }

// The defaults describe mono 16-bit PCM at 8000 samples a second.
struct WavSpec {
    WavSpec(uint16_t tag_ = 1, uint16_t channels_ = 1, uint16_t bits_ = 16, uint16_t blockAlign_ = 0,
            uint32_t rate_ = 8000, uint16_t samplesPerBlock_ = 0, std::vector<int16_t> coef_ = {})
        : tag(tag_), channels(channels_), bits(bits_), blockAlign(blockAlign_), rate(rate_),
          samplesPerBlock(samplesPerBlock_), coef(std::move(coef_)) {}
    uint16_t tag = 1, channels = 1, bits = 16, blockAlign = 0;
    uint32_t rate = 8000;
    // MS-ADPCM: samples per block and the coefficient pairs.
    uint16_t samplesPerBlock = 0;
    // A flat list of pairs: the standard table's 14 values are 7 pairs.
    std::vector<int16_t> coef;
    bool listChunk = false;  // a LIST chunk before "data"
};

// The standard MS-ADPCM coefficient table.
inline std::vector<int16_t> StandardCoef() { return {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232}; }

inline std::vector<uint8_t> MakeWav(const WavSpec& s, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> fmt;
    Put16(fmt, s.tag);
    Put16(fmt, s.channels);
    Put32(fmt, s.rate);
    // Zero means work it out: 2 channels of 16 bits give 4 bytes. With 4-bit ADPCM the division
    // would give 0 for mono, so there blockAlign has to be set.
    const uint16_t align = s.blockAlign ? s.blockAlign : static_cast<uint16_t>(s.channels * s.bits / 8);
    Put32(fmt, s.rate * align);
    Put16(fmt, align);
    Put16(fmt, s.bits);
    if (s.tag == 2) {
        // Size of the extra format bytes: two 16-bit fields plus 4 bytes per pair. 14 coefficients
        // give 4 + 28 = 32.
        Put16(fmt, static_cast<uint16_t>(4 + 4 * s.coef.size() / 2));
        Put16(fmt, s.samplesPerBlock);
        Put16(fmt, static_cast<uint16_t>(s.coef.size() / 2));
        for (int16_t c : s.coef) Put16(fmt, static_cast<uint16_t>(c));
    }
    std::vector<uint8_t> body;
    PutId(body, "WAVE");
    PutId(body, "fmt ");
    Put32(body, static_cast<uint32_t>(fmt.size()));
    body.insert(body.end(), fmt.begin(), fmt.end());
    if (s.listChunk) {
        PutId(body, "LIST");
        // Ten is even, so the chunk needs no padding byte before the next one.
        Put32(body, 10);
        for (int i = 0; i < 10; ++i) body.push_back('x');
    }
    PutId(body, "data");
    Put32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> out;
    PutId(out, "RIFF");
    // The RIFF size leaves out its own 8-byte header. Plain PCM without a LIST chunk gives 36 plus
    // the data bytes.
    Put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::string WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream closes on return, so the file is complete when the caller uses the path.
    return path;
}

// One mono MS-ADPCM block: predictor index, delta, sample 1, sample 2, then
// bytes of 4-bit codes (all given by fill).
inline std::vector<uint8_t> AdpcmBlock(uint16_t align, uint8_t predictor, int16_t delta, int16_t s1, int16_t s2,
                                       uint8_t fill = 0) {
    std::vector<uint8_t> b;
    b.push_back(predictor);
    Put16(b, static_cast<uint16_t>(delta));
    Put16(b, static_cast<uint16_t>(s1));
    Put16(b, static_cast<uint16_t>(s2));
    // The header takes 7 bytes, and fill makes up the rest. An align below 7 would cut the header
    // off.
    b.resize(align, fill);
    return b;
}

// A sound output for the tests: keeps every block; returns each at once
// (autoDone) or when Release is called; Reset returns the queued ones
// unless the device plays dead.
class FakeDevices {
public:
    struct Dev {
        wavout::Format format;
        // Guards bytes, blockSizes and queued. format and done are set before the record is
        // listed.
        std::mutex lock;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> blockSizes;
        int queued = 0;
        std::atomic<int> resets{0};
        wavout::DoneFn done;
    };
    std::atomic<bool> autoDone{true};
    std::atomic<bool> deadReset{false};
    std::atomic<bool> failOpen{false};

    wavout::Maker Maker() {
        return [this](const wavout::Format& f, wavout::DoneFn done) -> std::unique_ptr<wavout::Device> {
            // A failed open adds no record, so Count stays as it was.
            if (failOpen) return nullptr;
            auto d = std::make_shared<Dev>();
            d->format = f;
            d->done = std::move(done);
            {
                std::lock_guard<std::mutex> g(lock_);
                devs_.push_back(d);
            }
            return std::make_unique<Device>(d, this);
        };
    }
    std::shared_ptr<Dev> At(size_t i) {
        std::lock_guard<std::mutex> g(lock_);
        // An index past the end gives null, so a test can poll for a device that is not open yet.
        return i < devs_.size() ? devs_[i] : nullptr;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock_);
        return devs_.size();
    }
    int Queued(size_t i) {
        // At has let go of lock_ when it returns, so the two locks are not held together here.
        auto d = At(i);
        if (!d) return 0;
        std::lock_guard<std::mutex> g(d->lock);
        return d->queued;
    }

private:
    class Device : public wavout::Device {
    public:
        Device(std::shared_ptr<Dev> d, FakeDevices* owner) : d_(std::move(d)), owner_(owner) {}
        bool Write(const uint8_t* data, uint32_t bytes) override {
            {
                std::lock_guard<std::mutex> g(d_->lock);
                d_->bytes.insert(d_->bytes.end(), data, data + bytes);
                d_->blockSizes.push_back(bytes);
                // Checked and counted under the lock, so a Reset cannot miss a block that is being
                // queued.
                if (!owner_->autoDone) {
                    ++d_->queued;
                    return true;
                }
            }
            // Called outside the lock: a callback that writes the next block at once would
            // otherwise lock the same mutex twice.
            d_->done();
            return true;
        }
        void Reset() override {
            d_->resets.fetch_add(1);
            // The reset is counted, but the queued blocks stay out, like a device that no longer
            // answers.
            if (owner_->deadReset) return;
            int n;
            {
                std::lock_guard<std::mutex> g(d_->lock);
                n = d_->queued;
                // The count is taken and cleared in one step, so each queued block is returned
                // once even if a callback queues a new one.
                d_->queued = 0;
            }
            for (int i = 0; i < n; ++i) d_->done();
        }

    private:
        std::shared_ptr<Dev> d_;
        FakeDevices* owner_;
    };
    std::mutex lock_;
    std::vector<std::shared_ptr<Dev>> devs_;
};

}  // namespace wavtest
