// Windows backend of the command runner: CreateProcessW without a console
// window, the system's own programs taken from the system directory,
// standard input on NUL and both output pipes drained by their own threads.
// A child inherits its three standard handles and nothing else (an explicit
// handle list): not the client's sockets, not another command's pipes, so
// no reader waits on a pipe end an unrelated child still holds.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <memory>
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

// An inheritable duplicate of one of this process's standard handles, for a
// child that writes where this process does; none when the handle is unset.
void duplicate_standard(DWORD which, Handle& out) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), out.out(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    *out.out() = nullptr;
  }
}

// The attribute list that limits inheritance to `handles` (distinct, all
// inheritable, at least one).
class InheritedHandles {
 public:
  base::Result<void, base::IoError> set(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return base::err(last_error());
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::err(last_error());
    }
    return {};
  }
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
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
    STARTUPINFOEXW six{};
    STARTUPINFOW& si = six.StartupInfo;
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    Handle null_in, out_read, out_write, err_read, err_write;
    Handle std_in, std_out, std_err;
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
      duplicate_standard(STD_INPUT_HANDLE, std_in);
      duplicate_standard(STD_OUTPUT_HANDLE, std_out);
      duplicate_standard(STD_ERROR_HANDLE, std_err);
      si.hStdInput = std_in.get();
      si.hStdOutput = std_out.get();
      si.hStdError = std_err.get();
    }

    std::vector<HANDLE> own;
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      if (h != nullptr && std::find(own.begin(), own.end(), h) == own.end()) own.push_back(h);
    }
    InheritedHandles inherited;
    DWORD flags = kCreateNoWindow;
    if (!own.empty()) {
      VELT_TRY(inherited.set(std::move(own)));
      six.lpAttributeList = inherited.get();
      si.cb = sizeof six;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                          flags & EXTENDED_STARTUPINFO_PRESENT ? TRUE : FALSE, flags, nullptr, nullptr, &si, &pi)) {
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
