// Windows backend of the control endpoint: the named pipe
// \\.\pipe\tidewater-ctl. Every instance is duplex and overlapped, in byte
// mode, rejects remote clients, allows unlimited instances, has 64 KiB
// buffers and the default time-out. Each client gets its own instance; the
// server creates the next one while it is served.
//
// Only the running user, SYSTEM and the Administrators group may open an
// instance (an explicit DACL; the default one lets every local account read).
// The name is claimed with FILE_FLAG_FIRST_PIPE_INSTANCE whenever none of our
// instances is open, so a pipe another process created first under the name
// is never joined: the creation fails (access denied) and the caller reports
// it and tries again later. While one of our instances is open the name is
// ours, and further instances join our own pipe.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <mutex>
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

// The instances of our pipe that are open. Creating an instance and closing
// one happen under the lock, so "none open" cannot change while an instance
// is being created.
struct InstanceCount {
  std::mutex mu;
  int open = 0;
};

// One open instance of our pipe, counted while it is open.
class Instance {
 public:
  Instance(asio::windows::stream_handle pipe, std::shared_ptr<InstanceCount> count)
      : pipe_(std::move(pipe)), count_(std::move(count)) {}
  ~Instance() {
    std::lock_guard lock(count_->mu);
    std::error_code ignored;
    pipe_.close(ignored);
    --count_->open;
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  asio::windows::stream_handle& pipe() { return pipe_; }

 private:
  asio::windows::stream_handle pipe_;
  std::shared_ptr<InstanceCount> count_;
};

// The text form of the running process's user SID, or empty.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring out;
  if (size != 0) {
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
        out = text;
        ::LocalFree(text);
      }
    }
  }
  ::CloseHandle(token);
  return out;
}

// A protected DACL granting full access to the running user, SYSTEM and
// the Administrators group, and to no one else.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~PipeSecurity() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }

  base::Result<void, base::IoError> make() {
    const std::wstring user = current_user_sid();
    if (user.empty()) return base::err(last_error());
    const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return base::err(last_error());
    }
    return {};
  }
};

class PipeStream final : public ControlStream {
 public:
  explicit PipeStream(std::unique_ptr<Instance> instance) : instance_(std::move(instance)) {}

  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_read(instance_->pipe(), asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(instance_->pipe(), asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }

 private:
  std::unique_ptr<Instance> instance_;
};

class PipeEndpoint final : public ControlEndpoint {
 public:
  PipeEndpoint(const asio::any_io_executor& ex, std::string name) : ex_(ex), name_(widen(name)) {}

  base::Result<void, base::IoError> create_instance() override {
    if (instance_) return {};
    if (security_.descriptor == nullptr) VELT_TRY(security_.make());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security_.descriptor, FALSE};
    std::lock_guard lock(count_->mu);
    const DWORD first = count_->open == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    HANDLE h = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
    if (h == INVALID_HANDLE_VALUE) return base::err(last_error());
    std::error_code ec;
    asio::windows::stream_handle pipe(ex_);
    pipe.assign(h, ec);
    if (ec) {
      ::CloseHandle(h);
      return base::err(base::IoError::from_error_code(ec));
    }
    ++count_->open;
    instance_ = std::make_unique<Instance>(std::move(pipe), count_);
    return {};
  }

  asio::awaitable<base::Result<std::unique_ptr<ControlStream>, base::IoError>> wait_for_client() override {
    auto pipe = std::move(instance_);
    if (!pipe) co_return base::err(base::IoError(base::IoErrorKind::NotConnected));
    auto [ec, n] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code, std::size_t)>(
        [&pipe](auto handler) {
          asio::windows::overlapped_ptr op(pipe->pipe().get_executor(), std::move(handler));
          const BOOL ok = ::ConnectNamedPipe(pipe->pipe().native_handle(), op.get());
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
    co_return std::unique_ptr<ControlStream>(std::make_unique<PipeStream>(std::move(pipe)));
  }

 private:
  asio::any_io_executor ex_;
  std::wstring name_;
  PipeSecurity security_;
  std::shared_ptr<InstanceCount> count_ = std::make_shared<InstanceCount>();
  std::unique_ptr<Instance> instance_;
};

}  // namespace

std::unique_ptr<ControlEndpoint> make_control_endpoint(const asio::any_io_executor& ex, std::string location) {
  return std::make_unique<PipeEndpoint>(ex, std::move(location));
}

std::string default_control_endpoint() { return R"(\\.\pipe\tidewater-ctl)"; }

std::string serving_control_endpoint() { return default_control_endpoint(); }

}  // namespace velt::platform
