#pragma once
// Diagnostic lines. Each call writes one whole line (a line feed is added)
// and flushes it; lines from many threads never interleave.
//
// Lines go to an output sink: by default the process's standard output and
// standard error. Tests replace the sink to read what a component printed.

#include <string_view>

#include <fmt/format.h>

namespace velt::base {

// Which of the two line streams a line belongs to.
enum class OutputStream { Out, Err };

// Receives whole lines (without their line feed). Calls are serialised: a
// sink never sees two lines at once.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write_line(OutputStream stream, std::string_view line) = 0;
};

// Makes `sink` receive every further line and returns the sink it replaces;
// nullptr restores the process's standard streams. The caller keeps `sink`
// alive until it has been replaced again.
OutputSink* set_output_sink(OutputSink* sink);

void out_line(std::string_view line);
void err_line(std::string_view line);

template <typename... Args>
void out_fmt(fmt::format_string<Args...> f, Args&&... args) {
  out_line(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void err_fmt(fmt::format_string<Args...> f, Args&&... args) {
  err_line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes to a broken pipe must fail with EPIPE instead of ending the process.
void ignore_sigpipe();

}  // namespace velt::base
