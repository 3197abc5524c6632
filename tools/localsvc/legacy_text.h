#pragma once
// Code page 936 texts for the clients that read them: join events under
// "group utf off" and group messages pushed as sub-commands 32 and 43.
#include <optional>
#include <string>

#include "tools/localsvc/svcpacket.h"

namespace localsvc {

// The code page 936 bytes of a UTF-8 text; the text unchanged when it does not convert.
std::string Gbk(const std::string& utf8);

// The legacy form of a message body written in the structured form ("MSG",
// the font, tagged records): the texts in code page 936 with the legacy
// escapes that the face and picture records carry for older readers, a
// 0 byte, then the font trailer (size and effects, colour, character set,
// pitch, name). nullopt for a body whose header does not read.
std::optional<Bytes> LegacyMessage(const Bytes& structured);

}  // namespace localsvc
