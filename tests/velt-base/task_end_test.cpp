#include "velt/base/task_end.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"

namespace velt::base {
namespace {

std::exception_ptr thrown(auto e) {
  try {
    throw e;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(TaskEnd, TextsOfStandardAndOtherExceptions) {
  EXPECT_EQ(exception_text(thrown(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(exception_text(thrown(42)), "unknown failure");
}

TEST(TaskEnd, OnlyAnAbortedOperationIsACancellation) {
  EXPECT_TRUE(is_cancellation(thrown(std::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(is_cancellation(thrown(std::system_error(asio::error::connection_reset))));
  EXPECT_FALSE(is_cancellation(thrown(std::runtime_error("boom"))));
  EXPECT_FALSE(is_cancellation(thrown(7)));
}

TEST(TaskEnd, AnUnexpectedEndLeavesOneLine) {
  velt::testing::CapturedOutput capture;
  report_unexpected_end("mux reader", thrown(std::runtime_error("boom")));
  EXPECT_EQ(capture.err(), "warn: mux reader ended on an unexpected exception: boom\n");
  EXPECT_EQ(capture.out(), "");
}

}  // namespace
}  // namespace velt::base
