#pragma once
// The claim of the one client that runs VPN mode: only the holder changes
// the system's adapter, routes and DNS settings, so a second client started
// by mistake cannot take the routes of a running one away. The claim is held
// while its object lives (for the process's life in the client) and ends
// with the process however it ends.
//
// Linux: an exclusive `flock` on the file "vpn-mode.lock" in the control
// socket's directory, taken without waiting. The directory must belong to
// the process's user or to root and be writable by nobody else, and the
// file must be a regular file of this user (no link is followed): a place
// where another user could make or replace the file is refused. The holder
// writes its process id into the file; the file itself stays.
// Windows: the named mutex "Local\tidewater-vpn-mode", in the session's own
// namespace.

#include <memory>
#include <string>

#include "velt/base/result.hpp"

namespace velt::platform {

class VpnModeClaim {
 public:
  virtual ~VpnModeClaim() = default;
};

struct VpnModeRefusal {
  enum class Kind { HeldElsewhere, Unsafe, Failed };
  Kind kind = Kind::Failed;
  // One line: why the claim was not had ("another VPN-mode instance is
  // running (pid 4711)", ...).
  std::string text;
};

// Claims VPN mode at `location` (Linux: the lock file's directory; Windows:
// the mutex name), without waiting.
base::Result<std::unique_ptr<VpnModeClaim>, VpnModeRefusal> claim_vpn_mode(const std::string& location);

// Where the client claims it: Linux, the directory of
// default_control_endpoint(); Windows, the mutex name above.
std::string vpn_mode_claim_location();

}  // namespace velt::platform
