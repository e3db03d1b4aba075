#pragma once
// Where the line output goes (velt/base/output.hpp): by default the
// process's standard output and standard error. Tests replace the sink to
// read what a component printed.

#include <string_view>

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

}  // namespace velt::base
