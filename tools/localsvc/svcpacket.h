#pragma once
// The service side of the client/server frame: client packets taken apart
// (short and extended headers), server packets built (short and long forms),
// bodies enciphered and deciphered with padded TEA and compressed as gzip or
// PKZIP.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace localsvc {

using Bytes = std::vector<uint8_t>;
using Key16 = std::vector<uint8_t>;  // 16 bytes

// Key order of maps looked up by a byte string (signatures): shorter first,
// then by content.
struct BytesOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        if (a.size() != b.size()) return a.size() < b.size();
        return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
};

enum : uint16_t {
    kFlagError = 0x01,
    kFlagCompressed = 0x04,
};

struct ClientPacket {
    uint8_t verMajor = 0;
    uint8_t verMinor = 0;
    uint16_t cmd = 0;
    uint16_t seq = 0;
    uint32_t uin = 0;
    bool ext = false;  // extended header (the client holds a session)
    uint32_t clientType = 0;
    uint32_t sessionValue = 0;
    uint32_t extValue = 0;
    Bytes body;  // as sent (enciphered or not)
};

enum class HeaderRule { kAuto, kShort, kExt };

// Parses a client packet without its length prefix; nullopt when malformed.
std::optional<ClientPacket> ParseClientPacket(const uint8_t* p, size_t n, HeaderRule rule = HeaderRule::kAuto);

struct ServerPacket {
    uint16_t cmd = 0;
    uint16_t seq = 0;
    bool longForm = false;
    uint32_t uin = 0;     // long form only
    uint16_t flags = 0;   // long form only
    Bytes body;           // as it goes on the wire
};

// Largest packet the 16-bit length field can frame (the prefix included).
constexpr size_t kMaxFrame = 65535;

// Builds a server packet; withPrefix puts the 2-byte big-endian total in front.
// Empty when the packet would be longer than kMaxFrame.
Bytes BuildServerPacket(const ServerPacket& sp, bool withPrefix);

// Padded TEA with a 16-byte key.
Bytes Encipher(const Bytes& plain, const Key16& key);
std::optional<Bytes> Decipher(const Bytes& cipher, const Key16& key);

enum class Zip { kNone, kGzip, kPkzip, kPkzipStored };
bool ParseZip(const std::string& name, Zip& out);
Bytes Compress(const Bytes& plain, Zip kind);

// Hex text of two digits per byte; nullopt for odd lengths or other characters.
std::optional<Bytes> FromHex(const std::string& text);
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Big-endian fields of the bodies the modules build and read (the reader's
// caller has checked that the bytes are there).
void PutU16(Bytes& b, uint16_t v);
void PutU32(Bytes& b, uint32_t v);
uint16_t GetU16(const Bytes& b, size_t at);
uint32_t GetU32(const Bytes& b, size_t at);
// A number of a control line or the accounts file: decimal or 0x
// hexadecimal up to 2^32 - 1, nothing after it.
bool ParseNumber(const std::string& text, uint32_t& out);

}  // namespace localsvc
