/*
 * Checks how a task's final exception_ptr is turned into text, classified as a cancellation or
 * not, and reported on the error stream. Each test makes its exception with thrown() and passes it
 * to the function under test. The reporting tests hold a CapturedOutput while they report, then
 * compare the whole captured text, so extra lines fail too.
 */
#include "velt/base/task_end.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"

namespace velt::base {
namespace {

// Gives an exception_ptr by really throwing a copy of `e`; the pointer keeps the exception alive
// after the handler ends. Non-class values such as 42 work too, which the "unknown failure" cases
// need.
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

TEST(TaskEnd, WhatIsAbsentOnlyForNonStandardExceptions) {
  EXPECT_EQ(exception_what(thrown(std::runtime_error("boom"))), std::optional<std::string>("boom"));
  // The expected text is taken from an equal system_error, since the wording for an error code
  // differs between platforms.
  EXPECT_EQ(exception_what(thrown(std::system_error(asio::error::connection_reset))),
            std::optional<std::string>(std::system_error(asio::error::connection_reset).what()));
  EXPECT_EQ(exception_what(thrown(42)), std::nullopt);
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

TEST(TaskEnd, DetachedTaskCompletionReportsOnlyAnException) {
  velt::testing::CapturedOutput capture;
  // The one callback takes both completion shapes: the exception alone, and the exception followed
  // by a value. A null exception_ptr means a normal end and prints nothing.
  auto done = report_unexpected_end_of("pool warm-up task");
  done(nullptr);
  done(nullptr, 5);  // a task's value is passed over
  EXPECT_EQ(capture.err(), "");
  done(thrown(std::runtime_error("boom")));
  done(thrown(42), 0);
  EXPECT_EQ(capture.err(),
            "warn: pool warm-up task ended on an unexpected exception: boom\n"
            "warn: pool warm-up task ended on an unexpected exception: unknown failure\n");
}

}  // namespace
}  // namespace velt::base
