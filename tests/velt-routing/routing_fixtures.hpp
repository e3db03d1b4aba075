#pragma once
// Temporary files for the routing tests, their GeoIP databases and the
// reference reader's word on them.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "velt_testing.hpp"

namespace velt::routing::testing {

// A fresh directory removed with everything in it at the end of the test.
using TempDir = velt::testing::TempDir;

#ifndef _WIN32
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its standard output and error.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One argument for run_command's shell.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
#endif

// Puts the country database written with `args` (the writer's options and
// NETWORK=RECORD arguments) at `dir`/`name`. The databases are written by
// write_mmdb.py on the build host when the test program is built, one for
// each line of mmdb_fixtures.txt; this copies the one whose arguments are
// `args`.
inline std::filesystem::path write_mmdb(const TempDir& dir, const std::string& name,
                                        const std::string& args) {
  const auto out = dir.path() / name;
  std::ifstream list(std::string(VELT_SOURCE_DIR) + "/tests/velt-routing/mmdb_fixtures.txt");
  EXPECT_TRUE(list) << "mmdb_fixtures.txt cannot be read";
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    if (line.empty() || line.front() == '#' || colon == std::string::npos) continue;
    if (std::string_view(line).substr(colon + 2) != args) continue;
    const std::filesystem::path built =
        std::filesystem::path(VELT_BINARY_DIR) / "tests" / "mmdb-fixtures" / line.substr(0, colon);
    std::error_code ec;
    std::filesystem::copy_file(built, out, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << built << ": " << ec.message();
    return out;
  }
  ADD_FAILURE() << "no database with the arguments `" << args << "` in mmdb_fixtures.txt";
  return out;
}

// Checks that what mmdblookup (the reference reader) prints for one
// address's country.iso_code, the quoted value line or its error text, is
// `expected` (or, with `start_only`, begins with it). mmdblookup is a program
// of the Linux host: the Windows program reads the same databases, which the
// same test vouches for there, and has no reference reader to ask.
inline void expect_reference(const std::filesystem::path& db, const std::string& ip,
                             std::string_view expected, bool start_only = false) {
#ifdef _WIN32
  (void)db;
  (void)ip;
  (void)expected;
  (void)start_only;
#else
  const auto r = run_command("mmdblookup --file " + shell_quote(db.string()) + " --ip " +
                             shell_quote(ip) + " country iso_code");
  std::string out;
  for (const char c : r.output) {
    if (c != '\n' && !(out.empty() && c == ' ')) out += c;
  }
  if (start_only) out = out.substr(0, expected.size());
  EXPECT_EQ(out, expected) << "mmdblookup of " << ip << " in " << db;
#endif
}

}  // namespace velt::routing::testing
