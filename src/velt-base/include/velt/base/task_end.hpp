#pragma once
// How a task ended when it ended on an exception: its text, whether it was
// only cancelled, and the one line for an end nobody expected.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velt::base {

// The what() of an exception caught as an exception_ptr; nothing for an
// exception that is not a std::exception.
std::optional<std::string> exception_what(std::exception_ptr e);
// The text of an exception caught as an exception_ptr: its what(), or
// "unknown failure".
std::string exception_text(std::exception_ptr e);
// True when `e` is the end of an operation that was cancelled.
bool is_cancellation(std::exception_ptr e);
// One line for a task that ended on an exception nobody expected:
// "warn: {task} ended on an unexpected exception: {text}".
void report_unexpected_end(std::string_view task, std::exception_ptr e);

// The completion handler of a task started detached: nothing waits for it,
// and whatever it throws stays with it instead of reaching the runtime's
// threads, but a task that ends on an exception leaves one line saying so.
inline auto report_unexpected_end_of(const char* task) {
  return [task](std::exception_ptr e, auto&&...) {
    if (e) report_unexpected_end(task, e);
  };
}

}  // namespace velt::base
