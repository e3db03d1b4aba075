// Win32 and Winsock error codes: their kinds, and the system's message text.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <fmt/format.h>

#include "os_error.hpp"

namespace velt::base {
namespace {

// Not declared by every SDK's headers.
constexpr int kErrorDriverCancelTimeout = 1447;
constexpr int kErrorResourceCallTimedOut = 5910;

}  // namespace

// Win32 calls and Winsock report the same condition under different numbers, so several codes fold
// into one kind and callers can test the kind alone. A code not listed becomes Uncategorized;
// os_error_text can still be asked about it.
IoErrorKind os_error_kind(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES: return IoErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return IoErrorKind::AlreadyExists;
    // The two pipe codes differ in timing: the other end is already gone, or the pipe is being
    // closed.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN: return IoErrorKind::BrokenPipe;  // a send after shutdown, EPIPE on Linux
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL: return IoErrorKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return IoErrorKind::OutOfMemory;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case kErrorDriverCancelTimeout:
    // Windows also gives this code for cancelled I/O. Here it counts as a timeout, so a caller
    // that must tell a cancellation apart has to look at the raw code, not the kind.
    case ERROR_OPERATION_ABORTED:
    case ERROR_SERVICE_REQUEST_TIMEOUT:
    case ERROR_COUNTER_TIMEOUT:
    case ERROR_TIMEOUT:
    case kErrorResourceCallTimedOut:
    case ERROR_CTX_MODEM_RESPONSE_TIMEOUT:
    case ERROR_CTX_CLIENT_QUERY_TIMEOUT:
    case WSAETIMEDOUT: return IoErrorKind::TimedOut;
    case ERROR_CALL_NOT_IMPLEMENTED: return IoErrorKind::Unsupported;
    case ERROR_HOST_UNREACHABLE:
    case WSAEHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ERROR_NETWORK_UNREACHABLE:
    case WSAENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case WSAEADDRINUSE: return IoErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case WSAECONNABORTED: return IoErrorKind::ConnectionAborted;
    case WSAECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case WSAECONNRESET: return IoErrorKind::ConnectionReset;
    case WSAENOTCONN: return IoErrorKind::NotConnected;
    case WSAEWOULDBLOCK: return IoErrorKind::WouldBlock;
    case WSAENETDOWN: return IoErrorKind::NetworkDown;
    default: return IoErrorKind::Uncategorized;
  }
}

// A read of a pipe whose writing end was closed fails with ERROR_BROKEN_PIPE
// (Asio passes it on as it is, where a socket read reports the end as eof).
bool os_error_ends_read(int code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

// Gives UTF-8 text without the line break that ends system messages. A code the system cannot
// describe still yields a sentence, with the code and the reason the lookup failed.
std::string os_error_text(int code) {
  wchar_t buf[2048];
  // Some messages hold placeholders such as %1. They stay in the text as they are, because no
  // arguments are passed to fill them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) {
    return fmt::format("OS Error {} (FormatMessageW() returned error {})", code, ::GetLastError());
  }
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  // The first call only measures. As the input length is explicit, the count includes no
  // terminating NUL, and the string gets exactly the message bytes.
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace velt::base
