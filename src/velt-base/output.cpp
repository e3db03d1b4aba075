#include "velt/base/output.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

namespace velt::base {
namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(output_mutex());
  // A failed write is dropped: the lines are diagnostics and the process
  // may run without anyone reading them.
  (void)std::fwrite(buf.data(), 1, buf.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

void ignore_sigpipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace velt::base
