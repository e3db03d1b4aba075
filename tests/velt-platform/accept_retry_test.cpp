/*
 * Checks which accept errors transient_accept_error treats as passing, using a table of error
 * codes and expected answers. Resource shortages and network errors count as transient; a bad
 * descriptor, an invalid argument, a cancelled operation and end of file do not.
 */
#include "velt/platform/accept_retry.hpp"

#include <cerrno>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace velt::platform {
namespace {

TEST(AcceptRetry, TransientAcceptErrors) {
  // Linux accept can report an error already pending on the new connection, such as EPROTO, which
  // says nothing about the listener itself. EBADF and EINVAL concern the listening descriptor or
  // the call.
  struct Case {
    std::error_code ec;
    bool transient;
  } cases[] = {
      {std::error_code(EMFILE, std::system_category()), true},
      {std::error_code(ENFILE, std::system_category()), true},
      {std::error_code(ENOBUFS, std::system_category()), true},
      {std::error_code(ENOMEM, std::system_category()), true},
      {std::error_code(ECONNABORTED, std::system_category()), true},
      {std::error_code(ENETDOWN, std::system_category()), true},
      {std::error_code(EPROTO, std::system_category()), true},
      {std::error_code(ENOPROTOOPT, std::system_category()), true},
      {std::error_code(EHOSTDOWN, std::system_category()), true},
      {std::error_code(ENONET, std::system_category()), true},
      {std::error_code(EHOSTUNREACH, std::system_category()), true},
      {std::error_code(EOPNOTSUPP, std::system_category()), true},
      {std::error_code(ENETUNREACH, std::system_category()), true},
      {std::error_code(EBADF, std::system_category()), false},
      {std::error_code(EINVAL, std::system_category()), false},
      {asio::error::operation_aborted, false},
      {asio::error::eof, false},
  };
  for (const auto& c : cases) EXPECT_EQ(transient_accept_error(c.ec), c.transient) << c.ec.message();
}

}  // namespace
}  // namespace velt::platform
