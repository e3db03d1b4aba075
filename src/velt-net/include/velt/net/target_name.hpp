#pragma once
// The target name a client asks for, checked before anything acts on it. A
// name with a NUL or another control character would be matched by the rules
// as a whole but cut short by the system resolver (or split a log line), so
// it is refused. A name that the system resolver reads as an IPv4 address is
// that address, so that address rules apply to it.

#include <optional>
#include <string_view>

#include "velt/net/target_addr.hpp"

namespace velt::net {

// True when the text holds a C0 control (NUL included), DEL, or a C1 control
// (U+0080 to U+009F in UTF-8).
bool has_control_character(std::string_view text);

// Nothing when a name target holds a control character; a name in one of the
// numeric IPv4 forms becomes that IPv4 address; anything else comes back
// unchanged.
std::optional<TargetAddr> screen_target_name(const TargetAddr& target);

}  // namespace velt::net
