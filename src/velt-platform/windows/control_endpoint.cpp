// Windows backend of the control endpoint: the named pipe
// \\.\pipe\tidewater-ctl. Every instance is duplex and overlapped, in byte
// mode, rejects remote clients, allows unlimited instances, has 64 KiB
// buffers, the default time-out and the default security. Each client gets
// its own instance; the server creates the next one while it is served.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <utility>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "velt/platform/control_endpoint.hpp"

namespace velt::platform {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr DWORD kPipeBufferBytes = 65536;

base::IoError last_error() {
  return base::IoError::from_error_code(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class PipeStream final : public ControlStream {
 public:
  explicit PipeStream(asio::windows::stream_handle pipe) : pipe_(std::move(pipe)) {}

  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_read(pipe_, asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }

 private:
  asio::windows::stream_handle pipe_;
};

class PipeEndpoint final : public ControlEndpoint {
 public:
  PipeEndpoint(const asio::any_io_executor& ex, std::string name) : ex_(ex), name_(widen(name)) {}

  base::Result<void, base::IoError> create_instance() override {
    HANDLE h = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::err(last_error());
    std::error_code ec;
    instance_ = std::make_unique<asio::windows::stream_handle>(ex_);
    instance_->assign(h, ec);
    if (ec) {
      ::CloseHandle(h);
      instance_.reset();
      return base::err(base::IoError::from_error_code(ec));
    }
    return {};
  }

  asio::awaitable<base::Result<std::unique_ptr<ControlStream>, base::IoError>> wait_for_client() override {
    auto pipe = std::move(instance_);
    if (!pipe) co_return base::err(base::IoError(base::IoErrorKind::NotConnected));
    auto [ec, n] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code, std::size_t)>(
        [&pipe](auto handler) {
          asio::windows::overlapped_ptr op(pipe->get_executor(), std::move(handler));
          const BOOL ok = ::ConnectNamedPipe(pipe->native_handle(), op.get());
          const DWORD code = ::GetLastError();
          if (ok || code == ERROR_IO_PENDING) {
            op.release();
          } else if (code == ERROR_PIPE_CONNECTED) {
            // The client connected between creation and this wait.
            op.complete(std::error_code(), 0);
          } else {
            op.complete(std::error_code(static_cast<int>(code), std::system_category()), 0);
          }
        },
        use_tuple);
    (void)n;
    if (ec) co_return base::err(base::IoError::from_error_code(ec));  // `pipe` closes the instance
    co_return std::unique_ptr<ControlStream>(std::make_unique<PipeStream>(std::move(*pipe)));
  }

 private:
  asio::any_io_executor ex_;
  std::wstring name_;
  std::unique_ptr<asio::windows::stream_handle> instance_;
};

}  // namespace

std::unique_ptr<ControlEndpoint> make_control_endpoint(const asio::any_io_executor& ex, std::string location) {
  return std::make_unique<PipeEndpoint>(ex, std::move(location));
}

std::string default_control_endpoint() { return R"(\\.\pipe\tidewater-ctl)"; }

std::string serving_control_endpoint() { return default_control_endpoint(); }

}  // namespace velt::platform
