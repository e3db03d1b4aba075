// The Windows control pipe: who may open it, and a pipe that another process
// created first under its name.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "velt/platform/control_endpoint.hpp"

namespace velt::platform {
namespace {

std::string unique_pipe_name(const char* what) {
  return "\\\\.\\pipe\\velt-test-" + std::string(what) + "-" + std::to_string(::GetCurrentProcessId());
}
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

HANDLE open_client(const std::string& name) {
  return ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A pipe created first under `name` by someone else, open to everyone.
HANDLE squat(const std::string& name) {
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  return ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
}

// The DACL of an open handle in SDDL form.
std::wstring dacl_of(HANDLE h) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"<unconvertible>";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

std::wstring own_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = sizeof buffer;
  ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

std::string narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

TEST(ControlPipe, OnlyTheUserSystemAndAdministratorsMayOpenIt) {
  asio::io_context ctx;
  const auto name = unique_pipe_name("dacl");
  auto endpoint = make_control_endpoint(ctx.get_executor(), name);
  ASSERT_TRUE(endpoint->create_instance().ok());
  HANDLE client = open_client(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  const std::wstring dacl = dacl_of(client);
  ::CloseHandle(client);
  // Protected, three entries of full access; nobody else (no Everyone,
  // Anonymous or Authenticated Users entry).
  const std::wstring want = L"D:P(A;;FA;;;" + own_user_sid() + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  EXPECT_EQ(narrow(dacl), narrow(want));
}

TEST(ControlPipe, APipeAnotherProcessCreatedFirstIsNotJoined) {
  asio::io_context ctx;
  const auto name = unique_pipe_name("squat");
  HANDLE squatter = squat(name);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto endpoint = make_control_endpoint(ctx.get_executor(), name);
  auto refused = endpoint->create_instance();
  ASSERT_FALSE(refused.ok()) << "an instance joined the foreign pipe";
  EXPECT_EQ(refused.error().os_code(), ERROR_ACCESS_DENIED) << refused.error().display();
  auto again = endpoint->create_instance();
  EXPECT_FALSE(again.ok()) << "still foreign on the retry";

  // Once the foreign pipe is gone the name is claimed; a second server is
  // then refused in turn, while ours is open.
  ::CloseHandle(squatter);
  ASSERT_TRUE(endpoint->create_instance().ok());
  HANDLE late = squat(name);
  EXPECT_EQ(late, INVALID_HANDLE_VALUE) << "a foreign server joined ours";
  if (late != INVALID_HANDLE_VALUE) ::CloseHandle(late);
}

// A served client keeps the name ours: the next instance is created beside
// it (joining our own pipe); once every instance has closed, the name must be
// claimed again.
TEST(ControlPipe, FurtherInstancesJoinOnlyOurOwnPipe) {
  asio::io_context ctx;
  const auto name = unique_pipe_name("next");
  auto endpoint = make_control_endpoint(ctx.get_executor(), name);
  ASSERT_TRUE(endpoint->create_instance().ok());
  HANDLE client = open_client(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  std::unique_ptr<ControlStream> stream;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto waited = co_await endpoint->wait_for_client();
    if (waited.ok()) {
      stream = std::move(waited).value();
    } else {
      ADD_FAILURE() << waited.error().display();
    }
    done = true;
  }, asio::detached);
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(endpoint->create_instance().ok()) << "the next instance beside the served one";
  ::CloseHandle(client);
  stream.reset();
  endpoint.reset();  // every instance of ours closed
  HANDLE squatter = squat(name);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto second = make_control_endpoint(ctx.get_executor(), name);
  EXPECT_FALSE(second->create_instance().ok());
  ::CloseHandle(squatter);
}

}  // namespace
}  // namespace velt::platform
