/*
 * Checks that claim_vpn_mode gives a directory to one holder at a time and refuses places that
 * others could change. The claim rests on the file vpn-mode.lock, which also holds the holder's
 * process id for the refusal text. It ends when the returned object is reset or its process exits.
 * Each test works under its own temporary directory, so a claim held elsewhere does not disturb
 * it.
 */
#include "velt/platform/vpn_mode_claim.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "velt_testing.hpp"

namespace velt::platform {
namespace {

using Kind = VpnModeRefusal::Kind;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VpnModeClaim, OneHolderAtATimeAndTheNextAfterIt) {
  testing::TempDir dir;
  const auto location = (dir / "run").string();
  auto first = claim_vpn_mode(location);
  ASSERT_TRUE(first.ok()) << first.error().text;
  // A missing directory is made private to the user.
  struct stat st {};
  ASSERT_EQ(::lstat(location.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0700));
  EXPECT_EQ(read_text(dir / "run" / "vpn-mode.lock"), std::to_string(::getpid()) + "\n");

  // The second claim comes from the same process and must still be refused. A POSIX record lock
  // would not do that, because it belongs to the process as a whole.
  auto second = claim_vpn_mode(location);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, Kind::HeldElsewhere);
  EXPECT_EQ(second.error().text, "another VPN-mode instance is running (pid " + std::to_string(::getpid()) + ")");

  first.value().reset();
  auto third = claim_vpn_mode(location);
  EXPECT_TRUE(third.ok()) << "the claim ends with its holder";
}

// A holder in another process, as a second client meets it.
TEST(VpnModeClaim, AHolderInAnotherProcessKeepsIt) {
  testing::TempDir dir;
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);  // so that the parent's close ends the wait below
    // The child reports through the pipe and makes no test assertions, since only the parent's
    // results count.
    auto held = claim_vpn_mode(dir.path().string());
    const char mark = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &mark, 1);
    // Waits with the claim held until the parent closes its end. _exit then runs no destructors,
    // so the claim has to end with the process itself.
    char end = 0;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char mark = 0;
  // Blocks until the child has tried its claim, which fixes the order of the two claims. If the
  // child dies first, the read returns 0 and the test stops.
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ASSERT_EQ(mark, 'y');
  auto refused = claim_vpn_mode(dir.path().string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "another VPN-mode instance is running (pid " + std::to_string(child) + ")");
  ::close(done[1]);  // the child ends, and its claim with it
  int status = 0;
  // The child must be gone before the next claim, or that claim could still meet the old holder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(claim_vpn_mode(dir.path().string()).ok());
  ::close(ready[0]);
}

// Places where another user could make the file, or put something else
// there, are refused without locking anything.
TEST(VpnModeClaim, UnsafePlacesAreRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& dir);
    // Unsafe stands for wrong permissions or a wrong owner, Failed for a link or directory where
    // the file or the directory itself should be.
    Kind kind;
  };
  const Case cases[] = {
      {"directory writable by all", [](const auto& d) { ::chmod(d.c_str(), 0777); }, Kind::Unsafe},
      {"directory writable by the group", [](const auto& d) { ::chmod(d.c_str(), 0770); }, Kind::Unsafe},
      {"world-writable sticky directory", [](const auto& d) { ::chmod(d.c_str(), 01777); }, Kind::Unsafe},
      {"lock name is a link",
       [](const auto& d) { std::filesystem::create_symlink(d / "elsewhere", d / "vpn-mode.lock"); }, Kind::Failed},
      {"lock name is a directory", [](const auto& d) { std::filesystem::create_directory(d / "vpn-mode.lock"); },
       Kind::Failed},
      {"lock file of another user",
       [](const auto& d) {
         std::ofstream(d / "vpn-mode.lock") << "1\n";
         (void)!::chown((d / "vpn-mode.lock").c_str(), ::geteuid() + 1, ::getegid());
       },
       Kind::Unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto location = dir / "run";
    std::filesystem::create_directory(location);
    ::chmod(location.c_str(), 0700);
    c.prepare(location);
    // Without privilege the chown has no effect and its result is ignored, so the owner is read
    // back. The skip leaves the whole test, so this case must stay last in the table.
    if (std::string(c.name) == "lock file of another user") {
      struct stat st {};
      ASSERT_EQ(::lstat((location / "vpn-mode.lock").c_str(), &st), 0);
      if (st.st_uid == ::geteuid()) GTEST_SKIP() << "needs root to give the file to another user";
    }
    auto claim = claim_vpn_mode(location.string());
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().kind, c.kind) << claim.error().text;
    EXPECT_TRUE(claim.error().text.starts_with("cannot claim VPN mode: ")) << claim.error().text;
    // The link points to a name that does not exist; opening it for creation and following it
    // would make that file.
    EXPECT_FALSE(std::filesystem::exists(location / "elsewhere")) << "no file made through a link";
  }
}

TEST(VpnModeClaim, ADirectoryThatIsALinkIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0700);
  // The target is private to the user, so the link alone is the ground for refusal.
  std::filesystem::create_directory_symlink(dir / "real", dir / "run");
  auto claim = claim_vpn_mode((dir / "run").string());
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().kind, Kind::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "real" / "vpn-mode.lock"));
}

}  // namespace
}  // namespace velt::platform
