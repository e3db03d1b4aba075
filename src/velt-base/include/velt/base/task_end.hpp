#pragma once
// How a task ended when it ended on an exception: its text, whether it was
// only cancelled, and the one line for an end nobody expected.

#include <exception>
#include <string>
#include <string_view>

namespace velt::base {

// The text of an exception caught as an exception_ptr: its what(), or
// "unknown failure".
std::string exception_text(std::exception_ptr e);
// True when `e` is the end of an operation that was cancelled.
bool is_cancellation(std::exception_ptr e);
// One line for a task that ended on an exception nobody expected:
// "warn: {task} ended on an unexpected exception: {text}".
void report_unexpected_end(std::string_view task, std::exception_ptr e);

}  // namespace velt::base
