// Linux backend of the VPN-mode claim: an exclusive `flock` on a file in the
// control socket's directory, held by an open descriptor that closes with
// the process (and is not handed to the programs the client starts).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "velt/platform/control_endpoint.hpp"
#include "velt/platform/vpn_mode_claim.hpp"

#include "unique_fd.hpp"

namespace velt::platform {
namespace {

using linux_backend::Fd;

constexpr const char* kLockName = "vpn-mode.lock";

class FileClaim final : public VpnModeClaim {
 public:
  explicit FileClaim(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

VpnModeRefusal refusal(VpnModeRefusal::Kind kind, std::string text) { return VpnModeRefusal{kind, std::move(text)}; }

VpnModeRefusal system_failure(std::string_view what, const std::string& path, int code) {
  return refusal(VpnModeRefusal::Kind::Failed,
                 fmt::format("cannot claim VPN mode: {} {}: {}", what, path, std::strerror(code)));
}

// The process id the holder wrote, or 0.
long holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return 0;
  return pid;
}

}  // namespace

base::Result<std::unique_ptr<VpnModeClaim>, VpnModeRefusal> claim_vpn_mode(const std::string& location) {
  const std::string dir = location.empty() ? std::string(".") : location;
  const std::string path = (std::filesystem::path(dir) / kLockName).string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(system_failure("making", dir, errno));
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return base::err(system_failure("opening", dir, errno));
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return base::err(system_failure("reading", dir, errno));
  // Anyone who can write into the directory can put a file of their own
  // there, or take the name away from a holder.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::err(refusal(VpnModeRefusal::Kind::Unsafe,
                             fmt::format("cannot claim VPN mode: directory {} is not private (owner uid {}, mode "
                                         "{:o})",
                                         dir, st.st_uid, st.st_mode & 07777)));
  }
  Fd fd(::openat(dir_fd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::err(system_failure("opening", path, errno));
  if (::fstat(fd.get(), &st) != 0) return base::err(system_failure("reading", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::err(refusal(VpnModeRefusal::Kind::Unsafe,
                             fmt::format("cannot claim VPN mode: {} is not a file of this user", path)));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::err(system_failure("locking", path, errno));
    const long pid = holder_pid(fd.get());
    return base::err(refusal(VpnModeRefusal::Kind::HeldElsewhere,
                             pid != 0 ? fmt::format("another VPN-mode instance is running (pid {})", pid)
                                      : std::string("another VPN-mode instance is running")));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Without the note the lock holds all the same; a refusal then names no pid.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return std::unique_ptr<VpnModeClaim>(std::make_unique<FileClaim>(std::move(fd)));
}

std::string vpn_mode_claim_location() {
  return std::filesystem::path(default_control_endpoint()).parent_path().string();
}

}  // namespace velt::platform
