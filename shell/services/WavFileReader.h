#pragma once
// CWaveFileReader: reads a RIFF/WAVE file for the sound player and hands out
// its samples as the output format: PCM (8, 16 or 32 bits) or IEEE float,
// mono played as stereo, MS-ADPCM decoded to 16-bit PCM one block at a time,
// repeated for the given number of plays (0: until stopped), silence after the
// last play. Every failure is the one error kWavError.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/services/WavOut.h"

class CWaveFileReader {
public:
    static constexpr uint32_t kWavError = 0x88890008u;

    // plays: 1 = once, 0 = until stopped.
    CWaveFileReader(const std::u16string& path, uint32_t plays);
    virtual ~CWaveFileReader();
    CWaveFileReader(const CWaveFileReader&) = delete;
    CWaveFileReader& operator=(const CWaveFileReader&) = delete;

    virtual uint32_t GetError() const { return m_error; }
    // The output format, or null after an error.
    virtual const wavout::Format* GetFormat() const;
    virtual bool HasData() const;
    // Fills buffer with up to *bytes bytes; *bytes becomes the count written.
    // The error code when set, E_POINTER, E_INVALIDARG for a count of 0.
    virtual uint32_t Read(uint8_t* buffer, uint32_t* bytes);
    virtual uint32_t Rewind();

    bool IsAdpcm() const { return m_bAdpcm; }
    bool MonoToStereo() const { return m_bMonoToStereo; }
    // Source format as the file states it.
    uint16_t SourceChannels() const { return m_srcChannels; }
    uint16_t SourceBlockAlign() const { return m_blockAlign; }
    uint16_t SamplesPerBlock() const { return m_samplesPerBlock; }
    size_t DecodedBlockBytes() const { return m_decoded.size(); }
    uint32_t DataSize() const { return m_dataSize; }

private:
    void Fail() { m_error = kWavError; }
    bool ReadExact(void* p, size_t n);
    bool ReadFormat(uint32_t chunkSize);
    bool FindData();
    // The current play has ended: false after the last play, else rewinds.
    bool NextPlay();
    uint32_t ReadPlain(uint8_t* buffer, uint32_t bytes);
    uint32_t ReadAdpcm(uint8_t* buffer, uint32_t bytes);
    // Decodes the next block into m_decoded; false on error.
    bool DecodeBlock();
    uint8_t Silence() const { return m_out.bits == 8 ? 0x80 : 0; }

    std::FILE* m_file = nullptr;
    uint32_t m_error = 0;
    long m_dataPos = 0;  // position of the "data" chunk header
    uint32_t m_dataSize = 0;
    uint32_t m_left = 0;
    uint32_t m_plays = 1;  // plays left, the current one included
    bool m_bEndless = false;
    wavout::Format m_out;
    bool m_bMonoToStereo = false;
    bool m_bAdpcm = false;
    uint16_t m_srcChannels = 0, m_blockAlign = 0, m_samplesPerBlock = 0, m_srcBits = 0;
    std::vector<int16_t> m_coef;       // pairs
    std::vector<uint8_t> m_block;      // one compressed block
    std::vector<uint8_t> m_decoded;    // one decoded block
    size_t m_decodedPos = 0, m_decodedLen = 0;
};
