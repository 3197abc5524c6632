/*
 * Plays a sound in one of two ways. The system path converts a whole WAV file and hands it to one
 * output device as a single block. The own player gives the sound a thread that reads the file,
 * fills a ring of blocks and waits for the device to return them. At its end that thread posts its
 * id to a hidden window, where the UI thread looks the id up in Owners, joins the thread and
 * deletes the player. Stopping such a sound sets a flag, so a stopped player stays in its map
 * until its message arrives or the map is destroyed.
 */
#include "shell/services/WavPlayer.h"

#include <SDL.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/baselib/zrstring.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/threadkind.h"
#include "platform/os/winmsg.h"
#include "shell/services/TraceLog.h"
#include "shell/services/WavFileReader.h"
#include "shell/services/WavOut.h"

namespace {

constexpr const char16_t* kModule = u"PlayWav";
constexpr const char16_t* kFile = u"WavPlayer\\InternalWavPlayer";
constexpr uint32_t kBlockBytes = 4096;
constexpr int32_t kBlocks = 3;
// A device that stops taking or returning blocks ends the sound after this.
constexpr uint32_t kWaitTimeoutMs = 5000;

class CWavPlayerMap;

// ---- the system-sound path: one sound at a time, played once ----

std::mutex g_systemLock;
std::unique_ptr<wavout::Device> g_systemSound;

// Takes the device out under the lock but destroys it after the lock is released, because closing
// an audio device can wait for its callback. Does nothing when no system sound is held.
void StopSystemSound() {
    std::unique_ptr<wavout::Device> old;
    {
        std::lock_guard<std::mutex> g(g_systemLock);
        old = std::move(g_systemSound);
    }
}

// Any WAV file SDL can read, converted to 16-bit stereo.
bool PlaySystemSound(const char16_t* path) {
    StopSystemSound();
    std::string file = CZRStringW(path).ToUtf8();
    SDL_AudioSpec spec{};
    Uint8* buf = nullptr;
    Uint32 len = 0;
    if (!SDL_LoadWAV(file.c_str(), &spec, &buf, &len)) return false;
    SDL_AudioCVT cvt;
    // The source rate is given on both sides, so sample format and channel count change but the
    // speed does not.
    if (SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, AUDIO_S16SYS, 2, spec.freq) < 0) {
        SDL_FreeWAV(buf);
        return false;
    }
    // SDL converts in place, so the buffer must hold the largest intermediate size. For 1000 bytes
    // of 8-bit mono the result is 4000 bytes of 16-bit stereo, which needs a len_mult of at least
    // 4.
    std::vector<uint8_t> data(static_cast<size_t>(len) * static_cast<size_t>(cvt.len_mult > 0 ? cvt.len_mult : 1));
    std::memcpy(data.data(), buf, len);
    SDL_FreeWAV(buf);
    cvt.buf = data.data();
    cvt.len = static_cast<int>(len);
    if (cvt.needed && SDL_ConvertAudio(&cvt) != 0) return false;
    // Cuts the work space down to the real sound; without this the unused tail would be played
    // too.
    data.resize(static_cast<size_t>(cvt.needed ? cvt.len_cvt : static_cast<int>(len)));
    wavout::Format f;
    f.channels = 2;
    f.rate = static_cast<uint32_t>(spec.freq);
    f.bits = 16;
    auto dev = wavout::Open(f, [] {});
    if (!dev || !dev->Write(data.data(), static_cast<uint32_t>(data.size()))) return false;
    // The device is kept in the global because destroying it would cut the sound off. It stays
    // open after the sound has ended, until the next StopSystemSound.
    std::lock_guard<std::mutex> g(g_systemLock);
    g_systemSound = std::move(dev);
    return true;
}

// ---- the process-wide window that receives WM_WAVPLAYER_DONE ----

os::WindowHandle g_doneWnd = 0;
// Players by id, each with the map that owns it (UI thread).
// Never destroyed: the shared player may outlive it at exit.
std::map<uint32_t, CWavPlayerMap*>& Owners() {
    static auto* owners = new std::map<uint32_t, CWavPlayerMap*>;
    return *owners;
}
// Ids are handed out in rising order from 0 and shared by all maps, so a late message cannot hit a
// newer player unless the 32-bit counter has wrapped.
std::atomic<uint32_t> g_nextId{0};

intptr_t DoneWindowProc(os::WindowHandle, uint32_t msg, uintptr_t wParam, intptr_t);

// Makes the window on first use, and again if the old one has been destroyed. The handle is kept
// for the players made later.
bool EnsureDoneWindow() {
    if (g_doneWnd && os::IsWindow(g_doneWnd)) return true;
    g_doneWnd = os::CreateHiddenWindow("Static", "", DoneWindowProc);
    return g_doneWnd != 0;
}

// ---- one sound of the own player ----

class CInternalWavPlayer {
public:
    CInternalWavPlayer(uint32_t id, os::WindowHandle doneWnd) : m_id(id), m_doneWnd(doneWnd) {}
    ~CInternalWavPlayer() {
        Stop();
        Join();
    }
    CInternalWavPlayer(const CInternalWavPlayer&) = delete;
    CInternalWavPlayer& operator=(const CInternalWavPlayer&) = delete;

    bool Start(const std::u16string& path, uint32_t plays) {
        // A thread that has ended is still joinable until Join, so a player takes no second sound
        // before that.
        if (m_thread.joinable()) return false;
        m_path = path;
        m_plays = plays;
        m_thread = std::thread([this] {
            os::SetCurrentThreadName("cv-sound");
            Run();
        });
        return true;
    }
    // Returns at once. The play thread looks at the flag between reads and while it waits for a
    // free block.
    void Stop() { m_stop.store(true); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    uint32_t id() const { return m_id; }
    const std::u16string& path() const { return m_path; }

private:
    void Run();
    bool Write(wavout::Device& dev, const uint8_t* data, uint32_t len);
    void SendPartial(wavout::Device& dev);
    bool Queue(wavout::Device& dev, uint32_t bytes);
    bool Stopped() const { return m_stop.load(); }
    // The post comes last: once the message is out, the UI thread may join this thread and delete
    // the player.
    void Done() {
        wavout::EndThread();
        os::PostMessage(m_doneWnd, WM_WAVPLAYER_DONE, m_id, 0);
    }

    const uint32_t m_id;
    const os::WindowHandle m_doneWnd;
    std::u16string m_path;
    uint32_t m_plays = 1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Counts blocks not held by the device: Queue takes one off on the play thread, the done
    // callback adds one from the device's side. Run is finished when the count is back at kBlocks.
    std::atomic<int32_t> m_waveFreeBlockCount{kBlocks};
    std::array<std::array<uint8_t, kBlockBytes>, kBlocks> m_blocks{};
    std::array<uint32_t, kBlocks> m_filled{};  // bytes in each block so far
    int m_current = 0;
    bool m_failed = false;
};

// Hands the current block (length bytes) to the device.
bool CInternalWavPlayer::Queue(wavout::Device& dev, uint32_t bytes) {
    if (!dev.Write(m_blocks[m_current].data(), bytes)) {
        m_failed = true;
        return false;
    }
    // Taken off only after a successful write, so a refused block is not waited for. The device
    // may report the block done before this line; the count then reads one too high for a moment
    // and comes out right.
    m_waveFreeBlockCount.fetch_sub(1);
    return true;
}

// Gathers input of any length into full blocks and leaves the rest in the current one. Two calls
// of 3000 bytes: the first leaves 3000 waiting, the second adds 1096, queues 4096 bytes and puts
// 1904 into the next block.
bool CInternalWavPlayer::Write(wavout::Device& dev, const uint8_t* data, uint32_t len) {
    while (len > 0) {
        uint32_t& filled = m_filled[m_current];
        const uint32_t room = kBlockBytes - filled;
        if (len < room) {
            std::memcpy(m_blocks[m_current].data() + filled, data, len);
            filled += len;
            return true;
        }
        std::memcpy(m_blocks[m_current].data() + filled, data, room);
        data += room;
        len -= room;
        if (!Queue(dev, kBlockBytes)) return false;
        // Waits for a free block; a stop or a device that returns none ends it.
        const uint32_t start = os::GetTickCount();
        // With all three blocks at the device the count is 0 and the ring has no room. Blocks come
        // back in the order they were queued, so the next index is the one freed first.
        while (m_waveFreeBlockCount.load() == 0) {
            if (Stopped()) return false;
            if (os::GetTickCount() - start >= kWaitTimeoutMs) {
                m_failed = true;
                return false;
            }
            os::RealSleep(10);
        }
        m_current = (m_current + 1) % kBlocks;
        m_filled[m_current] = 0;
    }
    return true;
}

// Sends the short last block at the end of the data. Nothing is sent when the data ended exactly
// on a block boundary, as the current block is then empty.
void CInternalWavPlayer::SendPartial(wavout::Device& dev) {
    if (m_filled[m_current] != 0) Queue(dev, m_filled[m_current]);
}

void CInternalWavPlayer::Run() {
    const char16_t* fn = u"CInternalWavPlayer::Run";
    CWaveFileReader reader(m_path, m_plays);
    std::unique_ptr<wavout::Device> dev;
    // The reader has no format when the file could not be used; dev then stays null and takes the
    // same way out as a device that failed to open. The callback captures this, so the device must
    // be gone before the player is.
    if (const wavout::Format* f = reader.GetFormat())
        dev = wavout::Open(*f, [this] { m_waveFreeBlockCount.fetch_add(1); });
    if (!dev) {
        TraceLog(kFile, 88, fn, 2, kModule, u"waveOutOpen Failed,:error = %d,  File = %s",
                 static_cast<int>(reader.GetError()), m_path.c_str());
        Done();
        return;
    }
    std::vector<uint8_t> buf(kBlockBytes);
    if (!reader.HasData()) SendPartial(*dev);
    while (reader.HasData() && !Stopped()) {
        uint32_t n = kBlockBytes;
        if (reader.Read(buf.data(), &n) != 0 || !Write(*dev, buf.data(), n)) break;
        if (!reader.HasData()) {
            if (!Stopped()) SendPartial(*dev);
            break;
        }
    }
    const uint32_t stopTick = os::GetTickCount();
    const bool forced = Stopped() || m_failed;
    if (forced) {
        TraceLog(kFile, 120, fn, 2, kModule, u"wavOutReset, File = %s", m_path.c_str());
        // Reset reports the queued blocks done. The wait below is still needed, as the device's
        // callback may be about to report one it has just finished.
        dev->Reset();
    }
    // Waits until the device has given every block back, or gives up.
    while (m_waveFreeBlockCount.load() < kBlocks) {
        if (os::GetTickCount() - stopTick >= kWaitTimeoutMs) {
            dev->Reset();
            break;
        }
        os::RealSleep(10);
    }
    TraceLog(kFile, 128, fn, 2, kModule,
             u"Time From Stop Reading  to Stopping Playing: %d  ExitType  = %s  RepeatTime  = %d  File = %s",
             static_cast<int>(os::GetTickCount() - stopTick), forced ? u"Stop Force" : u"Exit Normal",
             static_cast<int>(m_plays), m_path.c_str());
    dev.reset();  // no device callback runs after this
    TraceLog(kFile, 147, fn, 2, kModule, u"Play Thread Exit, ThreadId = %d", static_cast<int>(os::CurrentThreadId()));
    // The last use of the player on this thread: the UI thread may delete it now.
    Done();
}

// ---- the player map ----

class CWavPlayerMap {
public:
    ~CWavPlayerMap() {
        // All threads are told to stop before the first is joined, so they wind down side by side
        // instead of one after another.
        StopAll();
        // Each thread ends within the device time-outs; a done message still
        // queued then finds no player.
        for (auto& [id, e] : m_players) {
            Owners().erase(id);
            e.player.reset();
        }
    }
    void StopAll() {
        for (auto& [id, e] : m_players)
            if (!e.stopped) {
                e.player->Stop();
                e.stopped = true;
            }
    }
    // Earlier sounds are only asked to stop here, so their last blocks may overlap the new sound
    // for a moment. A false return leaves no entry behind.
    bool Play(const std::u16string& path, uint32_t plays) {
        StopAll();
        if (!EnsureDoneWindow()) return false;
        const uint32_t id = g_nextId.fetch_add(1);
        auto p = std::make_unique<CInternalWavPlayer>(id, g_doneWnd);
        if (!p->Start(path, plays)) return false;
        // Entered after the thread has started. Even a sound that ends at once is found, because
        // its message is handled on this same UI thread, after Play has returned.
        m_players[id] = Entry{std::move(p), false};
        Owners()[id] = this;
        return true;
    }
    void OnPlayerFinished(uint32_t id) {
        auto it = m_players.find(id);
        if (it == m_players.end()) return;
        TraceLog(u"WavPlayer\\InternalWavPlayer", 277, u"CInternalWavPlayer::WindowProc", 2, kModule,
                 u"uMsg == 8888, File = %s", it->second.player->path().c_str());
        // A short wait, since posting the message was the last step of the play thread. The entry
        // goes after the trace, which still needs the player's path.
        it->second.player->Join();
        m_players.erase(it);
        Owners().erase(id);
    }
    uint32_t Count() const { return static_cast<uint32_t>(m_players.size()); }

private:
    struct Entry {
        std::unique_ptr<CInternalWavPlayer> player;
        bool stopped = false;
    };
    std::map<uint32_t, Entry> m_players;
};

intptr_t DoneWindowProc(os::WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (msg != WM_WAVPLAYER_DONE) return os::DefWindowProc(hwnd, msg, wParam, lParam);
    const uint32_t id = static_cast<uint32_t>(wParam);
    auto it = Owners().find(id);
    // The message carries an id and no pointer, so one that arrives after its player was deleted
    // finds nothing and is dropped.
    if (it != Owners().end()) it->second->OnPlayerFinished(id);
    return 0;
}

// ---- the COM object ----

class CWavPlayer final : public zr::RefCounted<IWavPlayer> {
public:
    CWavPlayer() : zr::RefCounted<IWavPlayer>(IWavPlayer::kIID) {}

    HRESULT PlayWav(const char16_t* path, uint32_t flags) override {
        IM_THREAD_ONLY(kUi);
        if (!path) {
            if (m_map) m_map->StopAll();
            StopSystemSound();
            m_bSystemSound = false;
            return 0;
        }
        if (m_bSystemSound) {
            StopSystemSound();
            m_bSystemSound = false;
        }
        if (m_bInitialized && m_map && IsPlayableWav(path)) {
            TraceLog(u"WavPlayer\\WavPlayer", 87, u"CWavPlayer::PlayWav", 2, kModule,
                     u"OSVersion >= 6, WavFileName: %s", path);
            // A play count of 0 repeats until stopped: flags 0x9 contain SND_LOOP (0x8) and give
            // 0, flags 0x1 give 1.
            m_map->Play(path, (flags & SND_LOOP) ? 0 : 1);
            return 0;
        }
        PlaySystemSound(path);
        m_bSystemSound = true;
        return 0;
    }
    HRESULT Initialize() override {
        IM_THREAD_ONLY(kUi);
        if (!m_map) m_map = std::make_unique<CWavPlayerMap>();
        if (!EnsureDoneWindow()) {
            m_map.reset();
            return E_FAIL;
        }
        m_bInitialized = true;
        return 0;
    }
    HRESULT Uninitialize() override {
        IM_THREAD_ONLY(kUi);
        // Destroying the map stops and joins its play threads, so this call can block. Later
        // sounds take the system path.
        m_map.reset();
        m_bInitialized = false;
        return 0;
    }
    uint32_t ActiveCount() override { return m_map ? m_map->Count() : 0; }

private:
    ~CWavPlayer() override { m_map.reset(); }

    bool m_bInitialized = false;
    bool m_bSystemSound = false;
    std::unique_ptr<CWavPlayerMap> m_map;
};

zr::ComPtr<IWavPlayer>& SharedPlayer() {
    static zr::ComPtr<IWavPlayer> player;
    return player;
}

}  // namespace

HRESULT CreateWavPlayer(IWavPlayer** out) {
    if (!out) return E_POINTER;
    *out = new CWavPlayer();
    return S_OK;
}

int PlayWav(const char16_t* path, uint32_t flags) {
    IM_THREAD_ONLY(kUi);
    zr::ComPtr<IWavPlayer>& p = SharedPlayer();
    if (!p) {
        IWavPlayer* made = nullptr;
        CreateWavPlayer(&made);
        // Attach takes over the one reference the new object was made with. If Initialize fails,
        // the player is kept and plays through the system path.
        p.Attach(made);
        p->Initialize();
    }
    p->PlayWav(path, flags);
    return 1;
}

void ShutdownSounds() {
    IM_THREAD_ONLY(kUi);
    zr::ComPtr<IWavPlayer>& p = SharedPlayer();
    if (p) {
        p->PlayWav(nullptr, 0);
        p->Uninitialize();
    }
    p.Reset();
    StopSystemSound();
}

uint32_t ActiveSoundCount() { return SharedPlayer() ? SharedPlayer()->ActiveCount() : 0; }

// Reads the 12-byte RIFF header, the 8-byte chunk header and 18 bytes of format data, so a file
// below 38 bytes is refused. The format chunk must come first; a file with another chunk before it
// goes to the system path.
bool IsPlayableWav(const char16_t* path) {
    if (!path) return false;
    std::FILE* f = std::fopen(CZRStringW(path).ToUtf8().c_str(), "rb");
    if (!f) return false;
    uint8_t h[20], fmt[18];
    const bool whole = std::fread(h, 1, 20, f) == 20 && std::fread(fmt, 1, 18, f) == 18;
    std::fclose(f);
    if (!whole) return false;
    // Little-endian: bytes 10 00 00 00 (hex) give 16. The top byte is made unsigned first, so that
    // shifting it cannot overflow an int.
    auto u32 = [](const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); };
    const uint16_t tag = static_cast<uint16_t>(fmt[0] | (fmt[1] << 8));
    const uint16_t channels = static_cast<uint16_t>(fmt[2] | (fmt[3] << 8));
    return !std::memcmp(h, "RIFF", 4) && u32(h + 4) >= 45 && !std::memcmp(h + 8, "WAVE", 4) &&
           !std::memcmp(h + 12, "fmt ", 4) && u32(h + 16) >= 16 && channels == 1 && (tag == 1 || tag == 2);
}
