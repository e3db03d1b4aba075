// Windows backend of the packet device: the Wintun driver library, loaded at
// run time from the application's directory or the system directory, with
// our own declarations of the entry points the program uses.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "velt/platform/packet_device.hpp"

namespace velt::platform {
namespace {

// The driver's handles are opaque.
using AdapterHandle = void*;
using SessionHandle = void*;
using LoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, const wchar_t* message);

using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnel_type, const GUID* guid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using OpenAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
using DeleteDriverFn = BOOL(WINAPI*)();
using SetLoggerFn = void(WINAPI*)(LoggerCallback callback);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// 0x4000000 is 67,108,864 bytes, or 64 MiB. Wintun requires a power of two and accepts no larger
// ring than this.
constexpr DWORD kRingCapacity = 0x4000000;
const wchar_t kTunnelType[] = L"Tidewater";

// The system's text for an error code ("No error" for 0), in UTF-8.
std::string system_text(DWORD code) {
  if (code == 0) return "No error";
  wchar_t* buffer = nullptr;
  // The system allocates the buffer itself and stores its address through the cast pointer, hence
  // the LocalFree below. Inserts such as %1 stay as they are because no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
    // `n` no longer counts the trailing line break and spaces. If nothing is left, the result is 0
    // bytes and the text falls back to the number.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // A code the system has no message for still gives a usable text: 12345 would become "error
  // 12345".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// UTF-8 to UTF-16, measuring first and converting second. Callers pass c_str() on, which supplies
// the terminator that the measured length leaves out.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The loaded library and its 14 entry points; unloaded with the last
// reference.
struct Library {
  // Set before the entry points are looked up, so that a lookup that fails midway still unloads
  // the library through the destructor.
  HMODULE module = nullptr;
  CreateAdapterFn create_adapter = nullptr;
  CloseAdapterFn close_adapter = nullptr;
  OpenAdapterFn open_adapter = nullptr;
  GetAdapterLuidFn get_adapter_luid = nullptr;
  GetRunningDriverVersionFn get_running_driver_version = nullptr;
  DeleteDriverFn delete_driver = nullptr;
  SetLoggerFn set_logger = nullptr;
  StartSessionFn start_session = nullptr;
  EndSessionFn end_session = nullptr;
  GetReadWaitEventFn get_read_wait_event = nullptr;
  ReceivePacketFn receive_packet = nullptr;
  ReleaseReceivePacketFn release_receive_packet = nullptr;
  AllocateSendPacketFn allocate_send_packet = nullptr;
  SendPacketFn send_packet = nullptr;

  // The function pointers are dead after this, so whoever calls through them has to hold a
  // reference to the Library.
  ~Library() {
    if (module != nullptr) FreeLibrary(module);
  }
};

// Given to the driver as its logger, so its log lines are dropped.
void WINAPI discard_log_line(int, DWORD64, const wchar_t*) {}

// Shared by all WintunDriver objects in the process; the first one to open or create an adapter
// sets it.
std::atomic<bool> logger_registered{false};

// The adapter handle; closed with the last reference.
struct Adapter {
  // Keeps the library loaded while the handle is open: the destructor's body calls close_adapter,
  // and only afterwards is this member released.
  std::shared_ptr<Library> library;
  // Stays null when opening or creating fails, and the destructor then closes nothing.
  AdapterHandle handle = nullptr;
  GUID guid{};
  NET_LUID luid{};
  NET_IFINDEX index = 0;

  ~Adapter() {
    if (handle != nullptr) library->close_adapter(handle);
  }
};

class WintunSession final : public PacketSession {
 public:
  // Takes over `session` and `shutdown`, which the destructor ends and closes without a null
  // check, so both must be valid. The adapter is shared, so it stays open for as long as the
  // session lives.
  WintunSession(std::shared_ptr<Library> library, std::shared_ptr<Adapter> adapter, SessionHandle session,
                HANDLE shutdown)
      : library_(std::move(library)), adapter_(std::move(adapter)), session_(session), shutdown_(shutdown) {}

  // In this order: the shutdown event, the session, the library reference,
  // the adapter reference (closing the adapter, then unloading the library
  // once nothing else holds it).
  ~WintunSession() override {
    // A thread in wait_readable waits on this very handle, so it has to hold its own reference to
    // the session until the wait has returned.
    CloseHandle(shutdown_);
    library_->end_session(session_);
    // Moved out so that the library reference can go first. The adapter holds another one, which
    // keeps close_adapter callable until its handle is closed.
    auto adapter = std::move(adapter_);
    library_.reset();
    adapter.reset();
  }

  PacketReceive try_receive(std::vector<std::uint8_t>& packet) override {
    DWORD size = 0;
    // The returned pointer leads into the driver's ring, not to memory of ours. Null means that no
    // packet was taken, and the last error tells an empty ring from a session that can deliver no
    // more.
    BYTE* data = library_->receive_packet(session_, &size);
    if (data == nullptr) {
      packet.clear();
      return GetLastError() == ERROR_NO_MORE_ITEMS ? PacketReceive::Empty : PacketReceive::Failed;
    }
    packet.assign(data, data + size);
    // Has to come after the copy, since the driver may reuse the space once it is released. Each
    // received packet needs its release, or the ring fills up.
    library_->release_receive_packet(session_, data);
    return PacketReceive::Packet;
  }

  // Blocks without a time limit until a packet may be ready or signal_shutdown is called. After
  // Readable the caller drains the ring with try_receive until it reports Empty, then waits again.
  PacketWait wait_readable() override {
    // Fetched once, on the first wait. The event belongs to the session, so it is never closed
    // here.
    if (read_event_ == nullptr) read_event_ = library_->get_read_wait_event(session_);
    HANDLE handles[2] = {read_event_, shutdown_};
    // When both events are set the lower index wins, so Readable is reported before Shutdown. The
    // shutdown event is not reset by such a wait and is still there for the next one.
    DWORD rc = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (rc == WAIT_OBJECT_0) return PacketWait::Readable;
    if (rc == WAIT_OBJECT_0 + 1) return PacketWait::Shutdown;
    return PacketWait::Failed;
  }

  bool send(std::span<const std::uint8_t> packet) override {
    // Null when the ring has no room or the session is ending; the packet is then not sent, and
    // nothing has to be given back.
    BYTE* buffer = library_->allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, packet.data(), packet.size());
    // Hands the buffer over to the driver, so it must not be touched afterwards. The call returns
    // no result: true means queued, not delivered.
    library_->send_packet(session_, buffer);
    return true;
  }

  // The event resets itself, so one signal ends one wait; a signal set while nobody waits is kept
  // for the next wait.
  void signal_shutdown() override { SetEvent(shutdown_); }

  // The reader keeps the session (and so the adapter) until the driver fails
  // a receive; a released device leaves it running.
  void device_released() override {}

 private:
  std::shared_ptr<Library> library_;
  std::shared_ptr<Adapter> adapter_;
  SessionHandle session_;
  HANDLE shutdown_;
  HANDLE read_event_ = nullptr;  // the reader thread's alone
};

class WintunAdapter final : public PacketAdapter {
 public:
  explicit WintunAdapter(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

  // Each step that fails undoes the ones before it. On success the session object owns the driver
  // session and the event, and shares the adapter, so it can outlive this object.
  base::Result<std::shared_ptr<PacketSession>, std::string> start_session() override {
    const auto& library = adapter_->library;
    SessionHandle session = library->start_session(adapter_->handle, kRingCapacity);
    if (session == nullptr) return base::err(std::string("WintunStartSession failed"));
    // Auto-reset (first FALSE) and not signalled at the start (second FALSE).
    HANDLE shutdown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (shutdown == nullptr) {
      // The text is taken before end_session, which could replace the thread's last error.
      std::string text = system_text(GetLastError());
      library->end_session(session);
      return base::err(std::move(text));
    }
    return std::shared_ptr<PacketSession>(std::make_shared<WintunSession>(library, adapter_, session, shutdown));
  }

  std::uint32_t interface_index() const override { return static_cast<std::uint32_t>(adapter_->index); }

 private:
  std::shared_ptr<Adapter> adapter_;
};

class WintunDriver final : public PacketDriver {
 public:
  explicit WintunDriver(std::shared_ptr<Library> library) : library_(std::move(library)) {}

  base::Result<std::shared_ptr<PacketAdapter>, std::string> open_adapter(std::string_view name) override {
    // Comes before the first adapter call, so that the logger is already in place when the driver
    // has something to report.
    register_logger();
    std::wstring wname = wide(name);
    auto adapter = std::make_shared<Adapter>();
    adapter->library = library_;
    adapter->handle = library_->open_adapter(wname.c_str());
    if (adapter->handle == nullptr) return base::err(std::string("WintunOpenAdapter failed"));
    // Returning here drops the only reference to `adapter`, whose destructor closes the handle
    // just opened.
    if (auto failure = resolve(*adapter, true); !failure.empty()) return base::err(std::move(failure));
    return std::shared_ptr<PacketAdapter>(std::make_shared<WintunAdapter>(std::move(adapter)));
  }

  base::Result<std::shared_ptr<PacketAdapter>, std::string> create_adapter(std::string_view name) override {
    register_logger();
    std::wstring wname = wide(name);
    GUID guid{};
    RPC_STATUS rc = UuidCreate(&guid);
    // RPC_S_UUID_LOCAL_ONLY still delivers a GUID, one that is only sure to be unique on this
    // computer, so it is accepted.
    if (rc != RPC_S_OK && rc != RPC_S_UUID_LOCAL_ONLY) return base::err(system_text(static_cast<DWORD>(rc)));
    auto adapter = std::make_shared<Adapter>();
    adapter->library = library_;
    adapter->handle = library_->create_adapter(wname.c_str(), kTunnelType, &guid);
    if (adapter->handle == nullptr) {
      // The driver's reason (access denied without elevation, above all).
      const DWORD code = GetLastError();
      return base::err("Failed to create adapter: " + system_text(code));
    }
    // The GUID is the one just passed to the driver, so resolve is told not to look it up.
    adapter->guid = guid;
    if (auto failure = resolve(*adapter, false); !failure.empty()) return base::err(std::move(failure));
    return std::shared_ptr<PacketAdapter>(std::make_shared<WintunAdapter>(std::move(adapter)));
  }

  // A version of 0 means that the driver gave none; the second field then carries the system's
  // error text, and otherwise it is empty.
  DriverVersion running_driver_version() override {
    DWORD version = library_->get_running_driver_version();
    if (version != 0) return {static_cast<std::uint32_t>(version), {}};
    return {0, system_text(GetLastError())};
  }

 private:
  void register_logger() {
    bool expected = false;
    // The exchange succeeds for one caller only, even when several threads arrive together; the
    // others go on without setting the logger again.
    if (logger_registered.compare_exchange_strong(expected, true)) library_->set_logger(&discard_log_line);
  }

  // The adapter's LUID from the driver's own handle, then LUID to index (and
  // GUID for an opened adapter): the interface is the adapter just opened,
  // whatever name the system shows for it. The system's error text on
  // failure, else empty.
  std::string resolve(Adapter& adapter, bool with_guid) const {
    // Needs an open handle and returns no status, so the first failure that can be seen here is
    // that of the index conversion below.
    library_->get_adapter_luid(adapter.handle, &adapter.luid);
    NETIO_STATUS rc = ConvertInterfaceLuidToIndex(&adapter.luid, &adapter.index);
    if (rc != NO_ERROR) return system_text(rc);
    if (with_guid) {
      rc = ConvertInterfaceLuidToGuid(&adapter.luid, &adapter.guid);
      if (rc != NO_ERROR) return system_text(rc);
    }
    return {};
  }

  std::shared_ptr<Library> library_;
};

// The resolving of one entry point: false when it is missing.
template <typename Fn>
bool resolve_entry(HMODULE module, const char* name, Fn& out) {
  // `out` is written only when the entry exists. The cast is unchecked, so the name has to belong
  // to the function type of the field passed in.
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return false;
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

}  // namespace

base::Result<std::shared_ptr<PacketDriver>, std::string> load_packet_driver() {
  DWORD previous_mode = 0;
  // Keeps the system from showing an error box while the library loads. The mode belongs to this
  // thread alone and is put back below, whether or not the load succeeds.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
  // Cleared so that a 0 read after a failure means the system gave no reason, not that an older
  // code was left behind.
  SetLastError(0);
  // The flags limit the search: neither the current directory nor PATH is looked at.
  HMODULE module =
      LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Read before the error mode is restored, because that call may change the last error.
  DWORD load_error = GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) {
    return base::err(std::string(load_error != 0 ? "LoadLibraryExW failed"
                                                 : "LoadLibraryExW failed, but system did not report the error"));
  }
  auto library = std::make_shared<Library>();
  library->module = module;
  SetLastError(0);
  // The chain stops at the first missing entry, so no later lookup overwrites the error read
  // below. One missing entry is enough to refuse the library, even one that is not called here,
  // such as WintunDeleteDriver.
  bool all = resolve_entry(module, "WintunCreateAdapter", library->create_adapter) &&
             resolve_entry(module, "WintunCloseAdapter", library->close_adapter) &&
             resolve_entry(module, "WintunOpenAdapter", library->open_adapter) &&
             resolve_entry(module, "WintunGetAdapterLUID", library->get_adapter_luid) &&
             resolve_entry(module, "WintunGetRunningDriverVersion", library->get_running_driver_version) &&
             resolve_entry(module, "WintunDeleteDriver", library->delete_driver) &&
             resolve_entry(module, "WintunSetLogger", library->set_logger) &&
             resolve_entry(module, "WintunStartSession", library->start_session) &&
             resolve_entry(module, "WintunEndSession", library->end_session) &&
             resolve_entry(module, "WintunGetReadWaitEvent", library->get_read_wait_event) &&
             resolve_entry(module, "WintunReceivePacket", library->receive_packet) &&
             resolve_entry(module, "WintunReleaseReceivePacket", library->release_receive_packet) &&
             resolve_entry(module, "WintunAllocateSendPacket", library->allocate_send_packet) &&
             resolve_entry(module, "WintunSendPacket", library->send_packet);
  if (!all) {
    // Taken before the reset, since unloading may change the last error.
    DWORD code = GetLastError();
    library.reset();  // unloads the library
    return base::err(
        std::string(code != 0 ? "GetProcAddress failed" : "GetProcAddress failed, but system did not report the error"));
  }
  return std::shared_ptr<PacketDriver>(std::make_shared<WintunDriver>(std::move(library)));
}

// SetThreadDescription exists from Windows 10 1607 on; found at run time.
void name_current_thread(const char* name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, const wchar_t* description);
  // Adds no reference to the module, so there is nothing to free.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  SetThreadDescriptionFn set_description = nullptr;
  // On a system without the function the thread just stays unnamed; a name is a help in debugging,
  // so its result is not checked either.
  if (!resolve_entry(kernel, "SetThreadDescription", set_description)) return;
  std::wstring wname = wide(name);
  set_description(GetCurrentThread(), wname.c_str());
}

}  // namespace velt::platform
