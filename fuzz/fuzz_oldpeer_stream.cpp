// Feeds an arbitrary byte stream to the receiver of older clients' plain
// file streams: a header (32-byte digest; from version 1100 a length-
// prefixed one with the digest, the size and the name), then the file's
// bytes, acknowledged in fixed units. The first byte picks the peer's client
// version, the second the size of the pieces the stream arrives in. The
// receiver's core-thread calls run on this thread: each announced file is
// accepted into a folder of the run. The file written must never grow past
// the size the header gave, announced names stay short, acknowledgements
// never run ahead of the bytes taken, and every file completes once.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/msgqueue.h"
#include "engine/core/weakref.h"
#include "engine/transfer/filereceiver.h"
#include "fuzz/fuzz_files.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

std::string g_dir;

struct Port : ILongCnnPort {
    CLongConnectionSink* sink = nullptr;
    uint32_t acks = 0, offsets = 0;
    tagLongCnnSession session;
    bool RegisterBeRequestSink(const tag_st_buf&, CLongConnectionBeRequestSink*) override { return true; }
    bool UnregisterBeRequestSink(CLongConnectionBeRequestSink*) override { return true; }
    bool NewSession(uint64_t, uint32_t& sid) override {
        sid = 7;
        return true;
    }
    bool RemoveSession(uint64_t, uint32_t) override { return true; }
    bool FindSession(uint64_t, uint32_t, tagLongCnnSession** pp) override {
        *pp = &session;
        return true;
    }
    bool SetSessionSink(uint64_t, uint32_t, CLongConnectionSink* s) override {
        sink = s;
        return true;
    }
    bool SendData(uint64_t, uint32_t, tagLongCnnSendParam&, const uint8_t* p, uint32_t n) override {
        Check(n == 1 || n == 4);
        if (n == 1) ++acks;
        else ++offsets;
        (void)p;
        return true;
    }
    bool SetChannelFlags(uint64_t, uint32_t, uint8_t, uint8_t) override { return true; }
    bool RequestHandShake(uint64_t, uint32_t, const tag_st_buf&) override { return true; }
    bool CancelHandShake(uint64_t, uint32_t) override { return true; }
    bool AcceptHandShake(uint64_t, uint32_t) override { return true; }
};

struct Sink : CFileReceiverSink {
    int requests = 0, completes = 0;
    uint64_t size = 0;
    void OnFileRequest(uint64_t, uint32_t, IFileReceiver* r, const tag_st_stru16& name, uint32_t lo, uint32_t hi,
                       uint32_t, uint32_t, uint32_t) override {
        ++requests;
        Check(name.dwLen < 512);  // under 256 bytes of UTF-8
        size = uint64_t(hi) << 32 | lo;
        Check(hi == 0);
        r->Accept(g_dir + "/file" + std::to_string(requests));
    }
    void OnRecvProgress(uint64_t, uint32_t, IFileReceiver*, uint64_t total, uint64_t got, uint64_t, uint64_t) override {
        if (total) Check(got <= total);
    }
    void OnRecvComplete(uint64_t, uint32_t, IFileReceiver*, uint32_t) override { ++completes; }
};

void Drain() {
    for (int i = 0; i < 64 && CMsgTimerQueue::Instance()->RunOnce(1000); ++i) {
    }
}

// Bytes of every file in the folder (final names and temporary files); empties it.
uint64_t EmptyFolder() {
    uint64_t largest = 0;
    DIR* d = ::opendir(g_dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = g_dir + "/" + name;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            long n = std::ftell(f);
            std::fclose(f);
            if (n > 0 && uint64_t(n) > largest) largest = uint64_t(n);
        }
        std::remove(path.c_str());
    }
    ::closedir(d);
    return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) g_dir = fuzzfiles::Folder("oldpeer");
    if (size < 2 || size > 0x10000) return 0;
    static const uint16_t kVersions[4] = {900, 1000, 1200, 1300};
    const uint16_t version = kVersions[data[0] & 3];
    const size_t piece = 1 + size_t(data[1]) * 8;
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    Port port;
    Sink sink;
    uint64_t largest = 0;
    {
        CWeakFinal<CFileReceiverOriginalTcp> recv(&port);
        Check(recv.Init(&sink, 0, version, 10001, 0, 7));
        Check(port.sink == &recv);
        tagLongCnnRecvInfo info;
        info.wCmd = 1;
        uint64_t fed = 0;
        for (size_t at = 0; at < n; at += piece) {
            const size_t k = n - at < piece ? n - at : piece;
            recv.OnRecv(10001, 7, info, stream + at, uint32_t(k));
            fed += k;
            Drain();
            // One acknowledgement per unit taken, and one for a finished file.
            Check(port.acks <= fed / recv.AckUnit() + uint64_t(sink.completes) + 1);
        }
        recv.OnChannelEvent(10001, 7);
        Drain();
        Check(sink.completes <= sink.requests);
        if (version <= 910) Check(sink.requests == 0);
        Check(port.offsets == uint32_t(sink.requests));
        largest = EmptyFolder();
        // A file of a known size is never longer than it.
        if (version >= 1100 && sink.requests == 1 && sink.size) Check(largest <= sink.size);
    }
    Drain();
    EmptyFolder();
    return 0;
}
