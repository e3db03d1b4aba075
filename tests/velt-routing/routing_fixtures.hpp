#pragma once
// Temporary files for the routing tests, and the commands that make and
// check GeoIP fixtures.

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

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command (cmd.exe's on Windows) and collects its standard
// output and error.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
#ifdef _WIN32
  FILE* pipe = ::_popen((command + " 2>&1").c_str(), "r");
#else
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
#endif
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
#ifdef _WIN32
  r.status = ::_pclose(pipe);
#else
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
  return r;
}

// One argument for run_command's shell (the test paths hold no quotes on
// Windows).
inline std::string shell_quote(const std::string& s) {
#ifdef _WIN32
  return "\"" + s + "\"";
#else
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
#endif
}

// Writes a country database with the writer script; `args` are its options
// and NETWORK=RECORD arguments.
inline std::filesystem::path write_mmdb(const TempDir& dir, const std::string& name,
                                        const std::string& args) {
  const auto out = dir.path() / name;
  const std::string script = std::string(VELT_SOURCE_DIR) + "/tests/velt-routing/write_mmdb.py";
  const auto r =
      run_command("python3 " + shell_quote(script) + " " + shell_quote(out.string()) + " " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

// What mmdblookup (the reference reader) says about one address's
// country.iso_code: the quoted value line, or its error text.
inline std::string mmdblookup_iso_code(const std::filesystem::path& db, const std::string& ip) {
  const auto r = run_command("mmdblookup --file " + shell_quote(db.string()) + " --ip " +
                             shell_quote(ip) + " country iso_code");
  std::string out;
  for (const char c : r.output) {
    if (c != '\n' && !(out.empty() && c == ' ')) out += c;
  }
  return out;
}

}  // namespace velt::routing::testing
