/*
 * Opens a wave file, checks its headers and delivers samples as stereo output, decoding compressed
 * blocks when needed. The constructor reads the format and then finds the data chunk, which leaves
 * the file at the first sample. Read then pulls bytes through the plain or the block decoding path
 * and, for mono, doubles them in the caller's buffer. Both paths share the count of bytes left and
 * the plays left, and rewind when a play ends. An error is sticky: once set, reading stops for
 * good.
 */
#include "shell/services/WavFileReader.h"

#include <algorithm>
#include <cstring>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"
#include "shell/services/TraceLog.h"

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int16_t S16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
// The top byte is widened to unsigned before the shift, since shifting it as an int could reach
// the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Step factors in 256ths, indexed by the raw 4-bit code: 230 shrinks the step to about 0.9 of its
// size and 768 triples it. Codes 8 to 15 stand for -8 to -1, so the largest magnitudes sit in the
// middle.
constexpr int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
constexpr uint16_t kTagPcm = 1, kTagAdpcm = 2, kTagFloat = 3;

// MS-ADPCM state of one channel. The step grows with every loud code; a
// file that keeps sending them would take it past what an int holds, so it
// stops at kMaxDelta, far beyond any step a real encoder reaches.
struct AdpcmChannel {
    static constexpr int64_t kMaxDelta = int64_t(1) << 30;
    int coef1 = 0, coef2 = 0, delta = 0, s1 = 0, s2 = 0;
    // Predicts from the last two samples, adds the signed code times the step, then adapts the
    // step for the next call. With s1 100, coef1 256, coef2 0, delta 16 and code 9, the prediction
    // is 100, the signed code -7 and the sample -12; delta becomes 16 * 614 >> 8 = 38. The lower
    // limit of 16 keeps the step from shrinking to zero.
    int16_t Next(int code) {
        const int64_t signedCode = code >= 8 ? code - 16 : code;
        const int64_t prediction = (int64_t(s1) * coef1 + int64_t(s2) * coef2) >> 8;
        const int sample = int(std::clamp<int64_t>(prediction + signedCode * delta, -32768, 32767));
        s2 = s1;
        s1 = sample;
        delta = int(std::clamp<int64_t>((int64_t(delta) * kAdaptation[code]) >> 8, 16, kMaxDelta));
        return static_cast<int16_t>(sample);
    }
};

}  // namespace

CWaveFileReader::CWaveFileReader(const std::u16string& path, uint32_t plays)
    : m_plays(plays), m_bEndless(plays == 0) {
    std::string file = CZRStringW(path).ToUtf8();
    m_file = std::fopen(file.c_str(), "rb");
    if (!m_file) {
        TraceLog(u"WavPlayer\\WavFileReader", 87, u"CWaveFileReader::CWaveFileReader", 2, u"CWaveFileReader",
                 u"_wfopen_s Failed: errno: %d, WavFileName: %s", errno, path.c_str());
        Fail();
        return;
    }
    uint8_t h[20];
    // The format chunk has to come directly after "WAVE"; other chunks are tolerated only between
    // it and the data.
    if (!ReadExact(h, sizeof h) || std::memcmp(h, "RIFF", 4) || U32(h + 4) < 45 || std::memcmp(h + 8, "WAVE", 4) ||
        std::memcmp(h + 12, "fmt ", 4) || U32(h + 16) < 16) {
        Fail();
        return;
    }
    if (!ReadFormat(U32(h + 16)) || !FindData()) Fail();
}

CWaveFileReader::~CWaveFileReader() {
    if (m_file) std::fclose(m_file);
}

bool CWaveFileReader::ReadExact(void* p, size_t n) { return m_file && std::fread(p, 1, n, m_file) == n; }

// Expects the file at the chunk's content and leaves it at the next chunk header, which FindData
// relies on. Compressed input is described as 16-bit PCM from the middle on, because that is what
// the decoder delivers.
bool CWaveFileReader::ReadFormat(uint32_t chunkSize) {
    const long start = std::ftell(m_file);
    uint8_t f[50] = {};
    const uint32_t first = std::min<uint32_t>(chunkSize, 40);
    if (!ReadExact(f, first)) return false;
    uint16_t tag = U16(f);
    m_srcChannels = U16(f + 2);
    uint32_t rate = U32(f + 4);
    m_blockAlign = U16(f + 12);
    m_srcBits = U16(f + 14);
    if (tag == kTagAdpcm) {
        // WAVEFORMATEX, samples per block, coefficient count, the pairs.
        if (chunkSize < 20 || std::fseek(m_file, start, SEEK_SET) != 0) return false;
        const uint32_t want = std::min<uint32_t>(chunkSize, sizeof f);
        if (!ReadExact(f, want)) return false;
        m_samplesPerBlock = U16(f + 18);
        uint16_t coefCount = chunkSize >= 22 ? U16(f + 20) : 0;
        // The table is read in full, however long; the standard has 7 pairs.
        if (coefCount == 0 || coefCount > 256 || chunkSize < 22u + 4u * coefCount) return false;
        // The coefficients start 22 bytes into the chunk, two 16-bit values per pair. A block
        // names its pair with one byte, so more than 256 could not be addressed.
        m_coef.resize(2u * coefCount);
        if (std::fseek(m_file, start + 22, SEEK_SET) != 0) return false;
        std::vector<uint8_t> raw(4u * coefCount);
        if (!ReadExact(raw.data(), raw.size())) return false;
        for (size_t i = 0; i < m_coef.size(); ++i) m_coef[i] = S16(&raw[2 * i]);
        const uint32_t ch = m_srcChannels;
        if (ch < 1 || ch > 2 || m_blockAlign < 7 * ch) return false;
        // The samples a block can hold: the two header samples, then two per byte.
        const uint32_t fits = 2 + (m_blockAlign - 7 * ch) * 2 / ch;
        // A mono block of 256 bytes holds at most 2 + 249 * 2 = 500 samples. A larger claim is
        // refused, and fewer than two would leave no room for the header samples.
        if (m_samplesPerBlock < 2 || m_samplesPerBlock > fits) return false;
        m_bAdpcm = true;
        m_block.resize(m_blockAlign);
        m_decoded.resize(static_cast<size_t>(ch) * m_samplesPerBlock * 2);
        tag = kTagPcm;
        m_srcBits = 16;
    }
    // Chunks are padded to an even length: a size of 17 moves on by 18.
    if (std::fseek(m_file, start + static_cast<long>(chunkSize + (chunkSize & 1)), SEEK_SET) != 0) return false;
    if (tag != kTagPcm && tag != kTagFloat) return false;
    if (tag == kTagFloat ? m_srcBits != 32 : (m_srcBits != 8 && m_srcBits != 16 && m_srcBits != 32)) return false;
    if (rate == 0 || rate > 384000) return false;
    m_out.rate = rate;
    m_out.bits = m_srcBits;
    m_out.isFloat = tag == kTagFloat;
    if (m_srcChannels == 1) m_bMonoToStereo = true;
    else if (m_srcChannels != 2) return false;
    m_out.channels = 2;
    // For uncompressed data the block size is computed from channels and bits, replacing the value
    // in the file.
    if (!m_bAdpcm) m_blockAlign = static_cast<uint16_t>(m_srcChannels * m_srcBits / 8);
    return true;
}

bool CWaveFileReader::FindData() {
    for (;;) {
        const long pos = std::ftell(m_file);
        uint8_t h[8];
        if (pos < 0 || !ReadExact(h, 8)) return false;
        const uint32_t size = U32(h + 4);
        if (!std::memcmp(h, "data", 4)) {
            // An empty chunk has to be refused: with endless plays, the read loops would rewind
            // forever without gaining a byte.
            if (size == 0) return false;
            m_dataPos = pos;
            m_dataSize = size;
            m_left = size;
            return true;
        }
        if (std::fseek(m_file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) return false;
    }
}

const wavout::Format* CWaveFileReader::GetFormat() const { return m_error ? nullptr : &m_out; }

// Decoded bytes not yet handed out count as data, since m_left reaches 0 as soon as the last block
// is read from the file.
bool CWaveFileReader::HasData() const {
    if (m_error) return false;
    return m_bEndless || m_plays > 1 || m_left > 0 || m_decodedPos < m_decodedLen;
}

// Goes back to the chunk header, not the samples, and compares it with what was found at opening,
// so a file changed in the meantime ends in an error. Testing m_error first also keeps a null file
// from being used.
uint32_t CWaveFileReader::Rewind() {
    uint8_t h[8];
    if (m_error || std::fseek(m_file, m_dataPos, SEEK_SET) != 0 || !ReadExact(h, 8) || std::memcmp(h, "data", 4) ||
        U32(h + 4) != m_dataSize) {
        Fail();
        return m_error;
    }
    m_left = m_dataSize;
    return 0;
}

uint32_t CWaveFileReader::Read(uint8_t* buffer, uint32_t* bytes) {
    if (m_error) return m_error;
    if (!buffer || !bytes) return E_POINTER;
    if (*bytes == 0) return E_INVALIDARG;
    if (!m_bMonoToStereo) {
        *bytes = m_bAdpcm ? ReadAdpcm(buffer, *bytes) : ReadPlain(buffer, *bytes);
        return m_error;
    }
    // Mono: half the count is read, every sample then written left and right.
    const uint32_t sample = m_out.bits / 8;
    // Rounds down to whole samples: 10 bytes of 16-bit output give a half of 4, so 8 bytes are
    // written.
    const uint32_t half = (*bytes / 2) / sample * sample;
    if (half == 0) {
        *bytes = 0;
        return E_INVALIDARG;
    }
    uint32_t got = m_bAdpcm ? ReadAdpcm(buffer, half) : ReadPlain(buffer, half);
    got = got / sample * sample;
    // Works from the last sample to the first, because the doubled data overlaps the source. With
    // two 16-bit samples, the one at byte 2 goes to 4 and 6 before the one at 0 is copied to 2.
    for (uint32_t i = got / sample; i-- > 0;) {
        std::memmove(buffer + 2 * i * sample, buffer + i * sample, sample);
        std::memcpy(buffer + (2 * i + 1) * sample, buffer + 2 * i * sample, sample);
    }
    *bytes = 2 * got;
    return m_error;
}

bool CWaveFileReader::NextPlay() {
    if (!m_bEndless && m_plays <= 1) {
        m_plays = 0;
        return false;
    }
    if (!m_bEndless) --m_plays;
    // True is returned even if the rewind fails; both callers test m_error right afterwards.
    Rewind();
    return true;
}

uint32_t CWaveFileReader::ReadPlain(uint8_t* buffer, uint32_t bytes) {
    uint32_t done = 0;
    while (done < bytes && !m_error) {
        if (m_left == 0 && !NextPlay()) {
            // After the last play the rest of the request is filled with silence and reported as
            // written in full, so the caller learns of the end from HasData.
            std::memset(buffer + done, Silence(), bytes - done);
            return bytes;
        }
        if (m_error) break;
        const uint32_t n = std::min(bytes - done, m_left);
        // A file shorter than its data chunk claims is an error, not an early end.
        if (!ReadExact(buffer + done, n)) {
            Fail();
            break;
        }
        done += n;
        m_left -= n;
    }
    return done;
}

uint32_t CWaveFileReader::ReadAdpcm(uint8_t* buffer, uint32_t bytes) {
    // Decoded blocks are handed out in whatever pieces the caller asks for.
    uint32_t done = 0;
    while (done < bytes && !m_error) {
        if (m_decodedPos < m_decodedLen) {
            const size_t n = std::min<size_t>(bytes - done, m_decodedLen - m_decodedPos);
            std::memcpy(buffer + done, m_decoded.data() + m_decodedPos, n);
            m_decodedPos += n;
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (m_left == 0 && !NextPlay()) {
            std::memset(buffer + done, Silence(), bytes - done);
            return bytes;
        }
        if (m_error) break;
        if (!DecodeBlock()) break;
    }
    return done;
}

bool CWaveFileReader::DecodeBlock() {
    const uint32_t ch = m_srcChannels;
    // Each channel's block header takes 7 bytes: a pair index, then step, newer sample and older
    // sample at two bytes each. A remainder too short for that cannot be decoded.
    if (m_left < 7 * ch) {
        Fail();
        return false;
    }
    // A short last block holds fewer samples; only those are decoded.
    const uint32_t size = std::min<uint32_t>(m_left, m_blockAlign);
    if (!ReadExact(m_block.data(), size)) {
        Fail();
        return false;
    }
    m_left -= size;
    AdpcmChannel c[2];
    const uint8_t* p = m_block.data();
    const size_t pairs = m_coef.size() / 2;
    for (uint32_t i = 0; i < ch; ++i) {
        const uint8_t index = p[i];
        if (index >= pairs) {
            Fail();
            return false;
        }
        c[i].coef1 = m_coef[2 * index];
        c[i].coef2 = m_coef[2 * index + 1];
    }
    p += ch;
    for (uint32_t i = 0; i < ch; ++i, p += 2) c[i].delta = S16(p);
    for (uint32_t i = 0; i < ch; ++i, p += 2) c[i].s1 = S16(p);
    for (uint32_t i = 0; i < ch; ++i, p += 2) c[i].s2 = S16(p);
    int16_t* out = reinterpret_cast<int16_t*>(m_decoded.data());
    const size_t capacity = m_decoded.size() / 2;  // samples, all channels
    size_t n = 0;
    // The older sample comes first in time, so s2 is written before s1, although the block stores
    // them the other way round.
    for (uint32_t i = 0; i < ch; ++i) out[n++] = static_cast<int16_t>(c[i].s2);
    for (uint32_t i = 0; i < ch; ++i) out[n++] = static_cast<int16_t>(c[i].s1);
    const uint8_t* end = m_block.data() + size;
    // The high nibble is decoded first. In stereo it belongs to the left channel and the low one
    // to the right; in mono they are consecutive samples. The capacity test ends the loop when a
    // block has more bytes than its stated sample count needs.
    for (; p < end && n + 2 <= capacity; ++p) {
        out[n] = c[0].Next(*p >> 4);
        out[n + 1] = c[ch == 2 ? 1 : 0].Next(*p & 0x0F);
        n += 2;
    }
    m_decodedPos = 0;
    m_decodedLen = n * 2;
    return true;
}
