#pragma once
// Reads what a component printed through the base line output: while a
// CapturedOutput lives, every line goes to it instead of the process's
// standard streams. Captures nest; the previous sink comes back when the
// object goes away, also when the test body ends on a failure.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velt/base/output_sink.hpp"

namespace velt::testing {

class CapturedOutput : public base::OutputSink {
 public:
  // The sink is installed only once every member is built: a line written
  // by another thread may reach write_line at once.
  CapturedOutput() { previous_ = base::set_output_sink(this); }
  ~CapturedOutput() override { base::set_output_sink(previous_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  void write_line(base::OutputStream stream, std::string_view line) override {
    std::lock_guard lock(*mu_);
    std::string& text = stream == base::OutputStream::Out ? out_ : err_;
    text.append(line);
    text.push_back('\n');
  }

  // The error lines written since the capture began or since the last call,
  // each ending in a line feed; the capture goes on.
  std::string err() { return take(err_); }
  // The same for the output lines.
  std::string out() { return take(out_); }

 private:
  std::string take(std::string& text) {
    std::lock_guard lock(*mu_);
    std::string taken;
    taken.swap(text);
    return taken;
  }

  base::OutputSink* previous_ = nullptr;
  // On the heap: ThreadSanitizer tells locks apart by address and forgets a
  // lock only when its memory is freed, which a stack frame never is. A
  // capture's lock on the stack would share its address with a lock of a
  // later test (a policy log that prints under its own lock), and the two
  // would be taken for one lock taken in both orders.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::string out_;
  std::string err_;
};

}  // namespace velt::testing
