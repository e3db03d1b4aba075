// A small Windows program the wine smoke test and the Windows unit tests
// drive the client with:
//
//   velt-win-helper ctl PIPE REQUEST...   sends each JSON request over the
//       control pipe PIPE (waiting at most 10 s for a free instance) and
//       prints each reply on its own line; exit 1 with a line on standard
//       error when no reply came.
//   velt-win-helper squat PIPE SECONDS    creates PIPE first (an instance
//       anyone may open), prints "squatting PIPE", answers nothing and ends
//       after SECONDS.
//   velt-win-helper handle-set VALUE      signals the event whose handle is
//       VALUE (decimal) in this process; exit 0 when that worked, 1 when
//       VALUE is no event handle here. An event the parent made is signalled
//       only when this process inherited its handle: a handle of the
//       process's own that happens to have the same value is another object.
//   velt-win-helper socks PORT HOST HPORT  asks the SOCKS5 proxy on
//       127.0.0.1:PORT for HOST:HPORT, sends an HTTP/1.0 GET of / and prints
//       "reply N" (the SOCKS5 reply code), then the HTTP status line.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring widen(const char* s) { return std::wstring(s, s + std::strlen(s)); }

int fail(const char* what, DWORD code) {
  std::fprintf(stderr, "velt-win-helper: %s (error %lu)\n", what, static_cast<unsigned long>(code));
  return 1;
}

bool write_all(HANDLE h, const void* data, DWORD size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, size, &n, nullptr)) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool read_all(HANDLE h, void* data, DWORD size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::ReadFile(h, p, size, &n, nullptr) || n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

int control(const char* pipe_name, int count, char** requests) {
  const std::wstring name = widen(pipe_name);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  const ULONGLONG deadline = ::GetTickCount64() + 10000;
  for (;;) {
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return fail("no control pipe instance within 10 s", code);
    if (code == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(deadline - now));
    } else {
      ::Sleep(100);  // not there yet
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(requests[i]));
    unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    if (!write_all(pipe, prefix, 4) || !write_all(pipe, requests[i], length)) {
      return fail("writing a request", ::GetLastError());
    }
    if (!read_all(pipe, prefix, 4)) return fail("no reply", ::GetLastError());
    const std::uint32_t reply_length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                                       (static_cast<std::uint32_t>(prefix[3]) << 24);
    std::string reply(reply_length, '\0');
    if (!read_all(pipe, reply.data(), reply_length)) return fail("short reply", ::GetLastError());
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  ::CloseHandle(pipe);
  return 0;
}

int squat(const char* pipe_name, int seconds) {
  const std::wstring name = widen(pipe_name);
  // A null DACL: anyone may open it, as a careless or hostile squatter's would.
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                   4096, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) return fail("creating the pipe", ::GetLastError());
  std::printf("squatting %s\n", pipe_name);
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(seconds) * 1000);
  ::CloseHandle(pipe);
  return 0;
}

int handle_set(const char* value) {
  const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
  return ::SetEvent(h) ? 0 : 1;
}

int socks(const char* proxy_port, const char* host, const char* host_port) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("WSAStartup", 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<u_short>(std::atoi(proxy_port)));
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
    return fail("connecting to the proxy", static_cast<DWORD>(::WSAGetLastError()));
  }
  const std::size_t host_length = std::strlen(host);
  const int port = std::atoi(host_port);
  std::string request = std::string("\x05\x01\x00", 3);
  request += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host_length) + host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (::send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    return fail("sending the request", static_cast<DWORD>(::WSAGetLastError()));
  }
  // Method choice (2 bytes), then the reply's fixed head (4 bytes).
  char head[6];
  int got = 0;
  while (got < 6) {
    const int n = ::recv(s, head + got, 6 - got, 0);
    if (n <= 0) break;
    got += n;
  }
  if (got < 6) {
    std::printf("no reply (%d bytes)\n", got);
    return 0;
  }
  std::printf("reply %d\n", static_cast<unsigned char>(head[3]));
  std::fflush(stdout);
  if (head[3] != 0) return 0;
  // The rest of the reply: an IPv4 or IPv6 address and a port.
  char rest[18];
  const int rest_size = head[5] == 4 ? 18 : 6;
  got = 0;
  while (got < rest_size) {
    const int n = ::recv(s, rest + got, rest_size - got, 0);
    if (n <= 0) return fail("short reply", static_cast<DWORD>(::WSAGetLastError()));
    got += n;
  }
  const std::string get = std::string("GET / HTTP/1.0\r\nHost: ") + host + "\r\n\r\n";
  ::send(s, get.data(), static_cast<int>(get.size()), 0);
  std::string answer;
  char buf[4096];
  for (;;) {
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.find("\r\n") != std::string::npos) break;
  }
  std::printf("%s\n", answer.substr(0, answer.find("\r\n")).c_str());
  ::closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n": the readers compare lines
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ctl" && argc >= 4) return control(argv[2], argc - 3, argv + 3);
  if (mode == "squat" && argc == 4) return squat(argv[2], std::atoi(argv[3]));
  if (mode == "handle-set" && argc == 3) return handle_set(argv[2]);
  if (mode == "socks" && argc == 5) return socks(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: velt-win-helper ctl PIPE REQUEST... | squat PIPE SECONDS | handle-set VALUE | "
                       "socks PORT HOST HPORT\n");
  return 2;
}
