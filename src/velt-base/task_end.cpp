#include "velt/base/task_end.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "velt/base/output.hpp"

namespace velt::base {

namespace {

// What an exception_ptr holds, read once: the only place that catches every
// kind of exception, so that its callers can say what ended and how.
struct Caught {
  std::optional<std::string> what;  // absent for an exception that is not a std::exception
  bool cancelled = false;
};

Caught inspect(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return {x.what(), x.code() == asio::error::operation_aborted};
  } catch (const std::exception& x) {
    return {x.what(), false};
  } catch (...) {  // every caller reports it: exception_text names it "unknown failure"
    return {};
  }
}

}  // namespace

std::optional<std::string> exception_what(std::exception_ptr e) { return inspect(e).what; }

std::string exception_text(std::exception_ptr e) { return inspect(e).what.value_or("unknown failure"); }

bool is_cancellation(std::exception_ptr e) { return inspect(e).cancelled; }

void report_unexpected_end(std::string_view task, std::exception_ptr e) {
  err_line(fmt::format("warn: {} ended on an unexpected exception: {}", task, exception_text(e)));
}

}  // namespace velt::base
