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

TEST(CommandRunnerWindows, AnInheritableHandleOfTheClientIsNotInherited) {
  InheritableEvent event;
  ASSERT_NE(event.handle, nullptr);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(event.handle, &flags));
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0u) << "the handle a child could inherit";
  for (const auto mode : {OutputMode::Discard, OutputMode::Keep, OutputMode::Inherit}) {
    auto r = system_command_runner().run({testing::helper_path(), {"handle-open", event.value()}}, mode);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->exit_code, 1) << "the child holds the client's handle " << event.value() << " (mode "
                               << static_cast<int>(mode) << ")";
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
