/*
 * Runs real programs through the system command runner and checks what comes back: exit code,
 * captured standard output, or an I/O error when the program cannot be found. Arguments must
 * arrive as given, and the lookup of bare program names must not depend on PATH.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "velt/platform/command_runner.hpp"

namespace velt::platform {
namespace {

TEST(CommandRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the bars show where one argument ends. A shell
  // would have expanded $(id) and split at the semicolon.
  auto r = system_command_runner().run({"/usr/bin/printf", {"%s|", "a b", "$(id)", ";ls"}}, OutputMode::Keep);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "a b|$(id)|;ls|");
}

TEST(CommandRunner, MoreArgumentShapes) {
  // The angle brackets make the empty argument visible as <>; a dropped one would leave no trace.
  auto r = system_command_runner().run({"printf", {"<%s>", "", "tab\there", "new\nline", "q\"uo'te", "back\\"}},
                                       OutputMode::Keep);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->output, "<><tab\there><new\nline><q\"uo'te><back\\>");
}

TEST(CommandRunner, DiscardKeepsNoOutput) {
  auto r = system_command_runner().run({"printf", {"hello"}}, OutputMode::Discard);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "");
}

TEST(CommandRunner, ExitCodeOfAFailingProgram) {
  auto r = system_command_runner().run({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}}, OutputMode::Keep);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\n");  // standard error is not part of the output
  auto f = system_command_runner().run({"false", {}}, OutputMode::Discard);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->exit_code, 1);
}

TEST(CommandRunner, SignalledChildGivesMinusTheSignal) {
  // $$ is the shell's own process id, so the direct child dies by signal 9 and the result is -9,
  // distinct from ordinary exit codes.
  auto r = system_command_runner().run({"/bin/sh", {"-c", "kill -9 $$"}}, OutputMode::Discard);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -9);
}

TEST(CommandRunner, LargeOutputOnBothPipesDoesNotBlock) {
  // 1 MiB on each pipe: far more than a pipe holds, so both must be drained.
  auto r = system_command_runner().run(
      {"/bin/sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"}}, OutputMode::Keep);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output.size(), 1048576u);
}

TEST(CommandRunner, MissingProgramIsAnIoError) {
  // A bare name and a full path take the same outcome: an error result, not an exit code.
  for (const char* program : {"velt-no-such-program", "/nonexistent/route.exe"}) {
    auto r = system_command_runner().run({program, {"x"}}, OutputMode::Discard);
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::NotFound) << program;
  }
}

TEST(CommandRunner, ProgramsAreNotSearchedInPath) {
  // A program that exists only in a folder named by PATH is not found.
  char dir[] = "/tmp/velt-path-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string probe = std::string(dir) + "/velt-path-probe";
  {
    // The inner scope closes the file before the run; Linux refuses to execute a file still open
    // for writing.
    std::ofstream f(probe);
    f << "#!/bin/sh\necho planted\n";
  }
  ::chmod(probe.c_str(), 0755);
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir, 1);
  auto planted = system_command_runner().run({"velt-path-probe", {}}, OutputMode::Keep);
  auto system = system_command_runner().run({"printf", {"ok"}}, OutputMode::Keep);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
  // Checked only after PATH is restored and the folder removed, since a failing ASSERT returns
  // from the test at once.
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().kind(), base::IoErrorKind::NotFound);
  ASSERT_TRUE(system.ok());  // system programs are found whatever PATH says
  EXPECT_EQ(system->output, "ok");
}

}  // namespace
}  // namespace velt::platform
