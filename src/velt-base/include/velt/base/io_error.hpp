#pragma once
// I/O errors with a kind, as components hand them to each other and as the
// process prints them.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace velt::base {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// `NotFound`, `InvalidData`, ...
std::string_view kind_name(IoErrorKind kind);
// "entity not found", "invalid data", "unexpected end of file", ...
std::string_view kind_description(IoErrorKind kind);
IoErrorKind kind_from_errno(int code);

// True when `ec`, the error of a read, says the other side has finished
// sending: Asio's eof, and on Windows the error a pipe read reports once the
// pipe's writing end is closed. A stream that ends is the same event on every
// platform, so readers that report it ("early eof") ask this, not eof alone.
bool read_reached_end(const std::error_code& ec);

class IoError {
 public:
  enum class Repr : std::uint8_t {
    Os,      // an operating-system error number
    Simple,  // a kind with its standard description
    Message, // a kind with a fixed message
    Custom,  // a kind wrapping another error's display text
  };

  IoError() : IoError(IoErrorKind::Other) {}
  explicit IoError(IoErrorKind kind) : repr_(Repr::Simple), kind_(kind) {}

  static IoError from_os(int code);
  static IoError from_error_code(const std::error_code& ec);
  // A fixed message: debug form `Error { kind: K, message: "m" }`.
  static IoError with_message(IoErrorKind kind, std::string message);
  // Another error's text: debug form `Custom { kind: K, error: "m" }`.
  static IoError custom(IoErrorKind kind, std::string error);

  IoErrorKind kind() const { return kind_; }
  Repr repr() const { return repr_; }
  int os_code() const { return code_; }
  const std::string& message() const { return text_; }

  // "No such file or directory (os error 2)", "invalid data", or the message.
  std::string display() const;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`,
  // `Custom { kind: InvalidData, error: "..." }`,
  // `Error { kind: InvalidData, message: "..." }`, or the kind name.
  std::string debug() const;

 private:
  Repr repr_;
  IoErrorKind kind_;
  int code_ = 0;
  std::string text_;
};

}  // namespace velt::base
