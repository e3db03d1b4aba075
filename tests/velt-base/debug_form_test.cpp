/*
 * Compares debug and display text with exact expected strings, from quoting a single string up to
 * whole records and I/O errors. The error forms contain quoted messages, so a change to the
 * escaping can show up in both places. The text for system error 2 is looked up at run time on
 * Windows, where it can vary with the system language.
 */
#include "velt/base/debug_form.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "velt/base/io_error.hpp"

namespace velt::base {
namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\nnl\rcr", "\"tab\\there\\nnl\\rcr\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(DebugRecord, RendersUnitTupleAndRecord) {
  EXPECT_EQ(DebugRecord("Closed").finish(), "Closed");
  EXPECT_EQ(debug_tuple("Io", "BrokenPipe"), "Io(BrokenPipe)");
  EXPECT_EQ(DebugRecord("Mismatch").field_num("expected", 3).field_num("actual", 4).field_str("why", "x").finish(),
            "Mismatch { expected: 3, actual: 4, why: \"x\" }");
}

// What the system says of error 2 (ENOENT on Linux, ERROR_FILE_NOT_FOUND on
// Windows, asked of FormatMessageA there), without a line end.
std::string system_text_of_2() {
#ifdef _WIN32
  char buf[512];
  // No arguments are supplied, so inserts must be ignored. On failure n is 0, the result is empty
  // and the caller's ASSERT_FALSE stops the test.
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                             0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  return std::string(buf, n);
#else
  return "No such file or directory";
#endif
}

TEST(IoError, DebugAndDisplayForms) {
  auto os = IoError::from_os(ENOENT);
  const std::string text = system_text_of_2();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"" + text + "\" }");
  EXPECT_EQ(os.display(), text + " (os error 2)");

  auto utf = IoError::with_message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(utf.debug(), "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_EQ(utf.display(), "stream did not contain valid UTF-8");

  auto custom = IoError::custom(IoErrorKind::InvalidData, "bad \"thing\"");
  // The custom text is escaped like any quoted string, so its inner quotes gain backslashes.
  EXPECT_EQ(custom.debug(), "Custom { kind: InvalidData, error: \"bad \\\"thing\\\"\" }");

  // Built from a kind alone, an error displays as a phrase, and its debug form is just the kind's
  // name.
  EXPECT_EQ(IoError(IoErrorKind::UnexpectedEof).display(), "unexpected end of file");
  EXPECT_EQ(IoError(IoErrorKind::WriteZero).debug(), "WriteZero");
}

TEST(IoError, ErrnoKinds) {
  // The codes are spelled as macros because their numbers differ between platforms.
  struct Case {
    int code;
    IoErrorKind kind;
  } cases[] = {
      {EACCES, IoErrorKind::PermissionDenied}, {EADDRINUSE, IoErrorKind::AddrInUse},
      {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable}, {EPIPE, IoErrorKind::BrokenPipe},
      {ECONNRESET, IoErrorKind::ConnectionReset}, {ETIMEDOUT, IoErrorKind::TimedOut},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_from_errno(c.code), c.kind) << c.code;
}

}  // namespace
}  // namespace velt::base
