/*
 * Builds one IoError value from a system error number, a C++ error code or the program's own
 * message, and renders it as text for a reader or as a structured debug record. Each factory sets
 * a kind and a representation tag, and both renderers switch on that tag to choose among kind,
 * number and text. System numbers get their kind and description from the platform backend; on
 * Linux that backend calls back into the errno table here. The text is stored when the error is
 * built, so rendering needs no further system lookup.
 */
#include "velt/base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "os_error.hpp"
#include "velt/base/debug_form.hpp"

namespace velt::base {

// Gives the enumerator's own spelling, which debug() prints as the kind. The switch has no default
// label, so a compiler with switch warnings can point out an enumerator missing here; the return
// after it serves values outside the list.
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

// The wording display() uses for an error that has a kind but no text of its own; the other
// representations show their stored text instead. A new kind needs an entry both here and in
// kind_name.
std::string_view kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::HostUnreachable: return "host unreachable";
    case IoErrorKind::NetworkUnreachable: return "network unreachable";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::NetworkDown: return "network down";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::Uncategorized: return "uncategorized error";
  }
  return "other error";
}

// Expects errno numbering, whatever the platform. InvalidData, WriteZero, UnexpectedEof and Other
// have no errno value here, so they come only from callers that name them. An unlisted number such
// as EISDIR becomes Uncategorized; from_os still keeps its number and text.
IoErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK is the same number as EAGAIN on Linux, so a label of its own would be a
    // duplicate case and fail to compile there.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Uncategorized;
  }
}

// Asio's eof belongs to a category of its own rather than to the system's, so it is compared
// first. Other codes reach the backend only from a system category, because the same number means
// something else elsewhere. On Linux the backend answers false, which leaves eof as the only end.
bool read_reached_end(const std::error_code& ec) {
  if (ec == asio::error::eof) return true;
  return (ec.category() == std::system_category() || ec.category() == asio::system_category()) &&
         os_error_ends_read(ec.value());
}

// Keeps the number beside the text so that display() can show both: on Linux, code 2 gives kind
// NotFound and "No such file or directory (os error 2)".
IoError IoError::from_os(int code) {
  IoError e(os_error_kind(code));
  e.repr_ = Repr::Os;
  e.code_ = code;
  e.text_ = os_error_text(code);
  return e;
}

// The category decides how the number is read, so it must be tested before the value is used.
IoError IoError::from_error_code(const std::error_code& ec) {
  // Asio reports operating-system errors in a category of its own.
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return from_os(ec.value());
  }
  // errno values, which are the system's own numbers only on Linux.
  if (ec.category() == std::generic_category()) {
    // Not passed to from_os, whose backend reads Win32 numbers on Windows. The errno table and
    // strerror fit this category on either system, and the Os tag keeps the number in the output.
    IoError e(kind_from_errno(ec.value()));
    e.repr_ = Repr::Os;
    e.code_ = ec.value();
    e.text_ = std::strerror(ec.value());
    return e;
  }
  // Only the message survives for other categories; the number and category are dropped. Asio's
  // eof therefore becomes Other here, not UnexpectedEof, so callers that treat an end specially
  // test read_reached_end on the original code.
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e(kind);
  e.repr_ = Repr::Message;
  e.text_ = std::move(message);
  return e;
}

// Reads the same as with_message in display(); the two differ only in debug(), which names the
// record "Custom" and the text field "error".
IoError IoError::custom(IoErrorKind kind, std::string error) {
  IoError e(kind);
  e.repr_ = Repr::Custom;
  e.text_ = std::move(error);
  return e;
}

std::string IoError::display() const {
  switch (repr_) {
    case Repr::Os: return fmt::format("{} (os error {})", text_, code_);
    case Repr::Simple: return std::string(kind_description(kind_));
    case Repr::Message:
    case Repr::Custom: return text_;
  }
  return text_;
}

// Includes the kind in each representation, which display() leaves out whenever there is stored
// text. The Simple form is the bare kind name, without a record around it.
std::string IoError::debug() const {
  switch (repr_) {
    case Repr::Os:
      return DebugRecord("Os")
          .field_num("code", code_)
          .field("kind", kind_name(kind_))
          .field_str("message", text_)
          .finish();
    case Repr::Simple: return std::string(kind_name(kind_));
    case Repr::Message:
      return DebugRecord("Error").field("kind", kind_name(kind_)).field_str("message", text_).finish();
    case Repr::Custom:
      return DebugRecord("Custom").field("kind", kind_name(kind_)).field_str("error", text_).finish();
  }
  return {};
}

}  // namespace velt::base
