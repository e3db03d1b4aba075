#pragma once
// Diagnostic lines. Each call writes one whole line (a line feed is added)
// and flushes it; lines from many threads never interleave.

#include <string_view>

#include <fmt/format.h>

namespace velt::base {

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
