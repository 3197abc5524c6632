#pragma once
// The session side of the sign-in component: the engine events it raises,
// and the credential of a remembered sign-in (the password digest enciphered
// under the account's computer id).
#include <cstdint>
#include <vector>

#include "engine/base/records.h"

enum : uint16_t {
    ESTATUS_ONLINE = 10,
    ESTATUS_OFFLINE = 20,
    ESTATUS_INVISIBLE = 40,
};

// One buddy of the uin list with its kind byte and its flag byte (the
// buddy's team number shifted left by two).
struct tag_uinlist_buddy {
    uint64_t uUin = 0;
    uint8_t cKind = 0;
    uint8_t cFlag = 0;
};

// Events that concern several engine components; the engine's fan-out
// implements them. Core thread.
class ISessionEvents {
public:
    virtual ~ISessionEvents() = default;
    // The sign-in succeeded: own status and the status-update interval.
    virtual void asLoginOK(uint32_t dwStatus, uint16_t wInterval, uint32_t dwValue) = 0;
    virtual void asSelfChangeStatus(uint16_t wStatus) = 0;
    // The session is lost.
    virtual void asNetBroken() = 0;
    // The uin list: received (else unchanged), buddies, groups, more than 499 uins.
    virtual void asGetUinListOK(bool bReceived, const std::vector<uint64_t>& buddies,
                                const std::vector<uint64_t>& groups, bool bLarge) = 0;
    // The buddies of a received list with their bytes, raised just before
    // asGetUinListOK(true, ...).
    virtual void asUinListBuddies(const std::vector<tag_uinlist_buddy>& buddies) {}
};

// Null restores the built-in handling: a lost session stops the sign-in
// component and tells the notify object; the other events do nothing.
void SetSessionEvents(ISessionEvents* pEvents);
ISessionEvents* GetSessionEvents();

constexpr uint32_t kPwdHashLen = 16;

// The credential of a remembered sign-in: the digest enciphered with padded
// TEA under the first 16 bytes of the computer id. False for a computer id
// shorter than 16 bytes.
bool SealCredential(const uint8_t hash[kPwdHashLen], const tag_st_buf& computerId, tag_st_buf& out);
// The digest back; false for a wrong key, a damaged blob or a length other than 16.
bool OpenCredential(const tag_st_buf& credential, const tag_st_buf& computerId, uint8_t hash[kPwdHashLen]);
