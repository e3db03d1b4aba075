// Windows backend of the command runner: CreateProcessW without a console
// window, the system's own programs taken from the system directory,
// standard input on NUL and both output pipes drained by their own threads.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "velt/platform/command_runner.hpp"
#include "velt/platform/system_commands.hpp"

namespace velt::platform {
namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The full path of a system program, or empty for any other program.
std::wstring system_program_path(const std::string& program) {
  std::wstring sub;
  if (program == "route.exe" || program == "netsh.exe") {
    sub = widen(program);
  } else if (program == "powershell.exe") {
    sub = L"WindowsPowerShell\\v1.0\\powershell.exe";
  } else {
    return {};
  }
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\" + sub;
}

base::IoError last_error() { return base::IoError::from_os(static_cast<int>(::GetLastError())); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Reads `pipe` to its end; false when a read failed for another reason.
bool read_all(HANDLE pipe, std::string* keep, DWORD& error) {
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) return true;
      error = e;
      return false;
    }
    if (got == 0) return true;
    if (keep != nullptr) keep->append(buf, got);
  }
}

class WindowsCommandRunner final : public CommandRunner {
 public:
  base::Result<CommandOutcome, base::IoError> run(const Command& command, OutputMode mode) override {
    const std::wstring application = system_program_path(command.program);
    std::wstring line = widen(windows_command_line(command));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    Handle null_in, out_read, out_write, err_read, err_write;
    const bool capture = mode != OutputMode::Inherit;
    if (capture) {
      *null_in.out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
      if (null_in.get() == INVALID_HANDLE_VALUE) return base::err(last_error());
      if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
          !::CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
        return base::err(last_error());
      }
      // Only the child's ends are inherited.
      ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
      ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
      si.hStdInput = null_in.get();
      si.hStdOutput = out_write.get();
      si.hStdError = err_write.get();
    } else {
      si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    }

    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr, TRUE,
                          kCreateNoWindow, nullptr, nullptr, &si, &pi)) {
      return base::err(last_error());
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);

    CommandOutcome outcome;
    DWORD out_error = 0;
    DWORD err_error = 0;
    bool out_ok = true;
    bool err_ok = true;
    if (capture) {
      out_write.reset();
      err_write.reset();
      std::thread err_reader([&] { err_ok = read_all(err_read.get(), nullptr, err_error); });
      out_ok = read_all(out_read.get(), mode == OutputMode::Keep ? &outcome.output : nullptr, out_error);
      err_reader.join();
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return base::err(last_error());
    if (!out_ok) return base::err(base::IoError::from_os(static_cast<int>(out_error)));
    if (!err_ok) return base::err(base::IoError::from_os(static_cast<int>(err_error)));
    outcome.exit_code = static_cast<std::int32_t>(code);
    return outcome;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static WindowsCommandRunner runner;
  return runner;
}

const SystemCommands& native_system_commands() { return windows_commands(); }

}  // namespace velt::platform
