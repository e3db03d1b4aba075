#include "velt/base/task_end.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "velt/base/output.hpp"

namespace velt::base {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";  // the caller reports it
  }
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;  // the caller reports it
  }
}

void report_unexpected_end(std::string_view task, std::exception_ptr e) {
  err_line(fmt::format("warn: {} ended on an unexpected exception: {}", task, exception_text(e)));
}

}  // namespace velt::base
