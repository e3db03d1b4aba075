// The Windows command runner: a child inherits its own standard handles and
// nothing else of the client's.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "velt/platform/command_runner.hpp"
#include "windows_helper.hpp"

namespace velt::platform {
namespace {

// An inheritable handle of this process (an event), closed at the end.
struct InheritableEvent {
  HANDLE handle;
  InheritableEvent() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  }
  ~InheritableEvent() { ::CloseHandle(handle); }
  std::string value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }
};

bool signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The helper asked to signal the event by its handle value can do so only
// through an inherited handle; the event staying unsignalled is the proof
// (a handle of the child's own with the same value is another object).
TEST(CommandRunnerWindows, AnInheritableHandleOfTheClientIsNotInherited) {
  InheritableEvent event;
  ASSERT_NE(event.handle, nullptr);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(event.handle, &flags));
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0u) << "the handle a child could inherit";
  const std::string helper_utf8 = testing::helper_path();
  const std::wstring helper(helper_utf8.begin(), helper_utf8.end());

  // The check itself: a child started the plain way (every inheritable
  // handle) signals it.
  {
    const std::string value = event.value();
    std::wstring line = L"\"" + helper + L"\" handle-set " + std::wstring(value.begin(), value.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    ASSERT_TRUE(signalled(event.handle)) << "a child that inherits everything did not reach the event";
    ::ResetEvent(event.handle);
  }

  for (const auto mode : {OutputMode::Discard, OutputMode::Keep, OutputMode::Inherit}) {
    auto r = system_command_runner().run({testing::helper_path(), {"handle-set", event.value()}}, mode);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(signalled(event.handle)) << "the child reached the client's handle " << event.value() << " (mode "
                                          << static_cast<int>(mode) << ")";
    // 1 (no event under that value) or, should the child have an event of
    // its own there, 0: either way the helper ran its check.
    EXPECT_TRUE(r->exit_code == 0 || r->exit_code == 1) << r->exit_code;
    ::ResetEvent(event.handle);
  }
}

TEST(CommandRunnerWindows, OutputIsCapturedAndTheExitCodeReturned) {
  const std::string pipe = "\\\\.\\pipe\\velt-runner-test-" + std::to_string(::GetCurrentProcessId());
  auto r = system_command_runner().run({testing::helper_path(), {"squat", pipe, "0"}}, OutputMode::Keep);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "squatting " + pipe + "\n");

  auto usage = system_command_runner().run({testing::helper_path(), {"ctl"}}, OutputMode::Keep);
  ASSERT_TRUE(usage.ok()) << usage.error().display();
  EXPECT_EQ(usage->exit_code, 2);
  EXPECT_EQ(usage->output, "");  // the usage line goes to standard error

  EXPECT_FALSE(system_command_runner().run({"velt-no-such-program.exe", {}}, OutputMode::Discard).ok());
}

}  // namespace
}  // namespace velt::platform
