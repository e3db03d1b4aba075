#include "velt/base/output.hpp"
#include "velt/base/output_sink.hpp"

#include "console_output.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace velt::base {
namespace {

#ifdef _WIN32
// Lines end in "\n" alone, as on every other system: both streams are binary.
[[maybe_unused]] const bool binary_streams = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();
#endif

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// The replaced sink, if any; guarded by output_mutex().
OutputSink* current_sink = nullptr;

void write_standard(OutputStream stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::FILE* file = stream == OutputStream::Out ? stdout : stderr;
  // A failed write is dropped: the lines are diagnostics and the process
  // may run without anyone reading them.
  if (write_console_text(file, buf)) return;
  (void)std::fwrite(buf.data(), 1, buf.size(), file);
  (void)std::fflush(file);
}

void write_line(OutputStream stream, std::string_view line) {
  std::lock_guard lock(output_mutex());
  if (current_sink != nullptr) {
    current_sink->write_line(stream, line);
  } else {
    write_standard(stream, line);
  }
}

}  // namespace

OutputSink* set_output_sink(OutputSink* sink) {
  std::lock_guard lock(output_mutex());
  OutputSink* previous = current_sink;
  current_sink = sink;
  return previous;
}

void out_line(std::string_view line) { write_line(OutputStream::Out, line); }
void err_line(std::string_view line) { write_line(OutputStream::Err, line); }

void ignore_sigpipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace velt::base
