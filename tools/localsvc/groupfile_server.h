#pragma once
// The group-file server of the loopback service, on a TCP port of its own:
// the group-file frames (0x05 ... 0x03, 16-bit length at offset 3) of the
// group-picture transfers. Post file (33) gives a file id for a picture
// (the same picture again: the same id, and the hash echo says the server
// holds it all); the uploader's hash, then its data in frames of up to
// 1,024 bytes, with a data echo (the byte 2) at every 10,240 bytes and at the
// end. Get file (34) answers, then sends the hash, waits for the hash echo
// and sends the data from the echoed position, 10,240 bytes per data echo.
// Requests are read with the type-4 key that belongs to the signature they
// carry (the self-information module tells the server of every one it
// hands out); the answer to a get file is sealed with the requester's own
// key, the second one a client tries.
//
// Control commands (the words after "groupfile"; each answers one line):
//   refuse post|get on|off   answer that request with code 2
//   corrupt download         the next download has a byte changed
//   files                    "ok N ID:HAVE/SIZE ..." of the files held
//   conns                    "ok N": connections accepted
//   requests post|get        "ok N": requests of that kind read
//   reset                    modes back to default, files and counters forgotten
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

class GroupFileServer {
public:
    explicit GroupFileServer(SvcLoop& loop);
    ~GroupFileServer();
    GroupFileServer(const GroupFileServer&) = delete;
    GroupFileServer& operator=(const GroupFileServer&) = delete;

    bool Start(uint16_t port);
    uint16_t Port() const { return m_port; }
    // A type-4 key handed to an account with its signature.
    void IssueSignature(uint32_t uin, const Bytes& key, const Bytes& signature);
    std::string Control(const std::vector<std::string>& args);

private:
    struct File {
        uint32_t id = 0;
        Bytes md5;
        uint32_t size = 0;
        std::string hash;  // the uploader's hash payload
        std::string data;
    };
    struct Conn {
        std::string in, out;
        uint32_t uin = 0;
        uint16_t seq = 0;
        int stage = 0;  // 1 upload hash due, 2 upload data, 3 download hash echo due, 4 download data
        uint32_t fileId = 0;
        uint32_t sent = 0;  // download: bytes sent
    };

    void OnAccept();
    void OnConn(int fd, short revents);
    void Close(int fd);
    void OnFrame(int fd, Conn& c, uint16_t cmd, const Bytes& body);
    void OnPost(int fd, Conn& c, const Bytes& body);
    void OnGet(int fd, Conn& c, const Bytes& body);
    void OnData(int fd, Conn& c, const Bytes& body);
    void SendDataRun(int fd, Conn& c);
    void Send(int fd, Conn& c, uint16_t cmd, const Bytes& body);
    void SendData(int fd, Conn& c, uint32_t fileId, const std::string& payload);
    const Bytes* KeyOf(const Bytes& signature) const;

    SvcLoop& m_loop;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::map<int, Conn> m_conns;
    std::map<Bytes, Bytes, BytesOrder> m_keys;  // signature -> key
    std::map<uint32_t, File> m_files;
    uint32_t m_nextId = 1001;
    bool m_refusePost = false, m_refuseGet = false, m_corrupt = false;
    uint32_t m_accepted = 0, m_posts = 0, m_gets = 0;
};

}  // namespace localsvc
