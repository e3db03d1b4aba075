// Windows backend of the VPN-mode claim: a named mutex in the session's own
// namespace. Whoever creates it first holds the claim while its handle is
// open; the system closes the handle with the process, however it ends.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "velt/platform/vpn_mode_claim.hpp"

namespace velt::platform {
namespace {

class MutexClaim final : public VpnModeClaim {
 public:
  explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
  MutexClaim(const MutexClaim&) = delete;
  MutexClaim& operator=(const MutexClaim&) = delete;
  ~MutexClaim() override { ::CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

base::Result<std::unique_ptr<VpnModeClaim>, VpnModeRefusal> claim_vpn_mode(const std::string& location) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, widen(location).c_str());
  const DWORD code = ::GetLastError();
  if (mutex == nullptr) {
    // A mutex of that name that this user may not open is another user's
    // client in this session, or an object someone put in its way.
    if (code == ERROR_ACCESS_DENIED) {
      return base::err(VpnModeRefusal{VpnModeRefusal::Kind::HeldElsewhere,
                                      "another VPN-mode instance is running (" + location + " is held)"});
    }
    return base::err(VpnModeRefusal{VpnModeRefusal::Kind::Failed,
                                    "cannot claim VPN mode: CreateMutexW failed (error " + std::to_string(code) + ")"});
  }
  if (code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return base::err(VpnModeRefusal{VpnModeRefusal::Kind::HeldElsewhere, "another VPN-mode instance is running"});
  }
  return std::unique_ptr<VpnModeClaim>(std::make_unique<MutexClaim>(mutex));
}

std::string vpn_mode_claim_location() { return "Local\\tidewater-vpn-mode"; }

}  // namespace velt::platform
