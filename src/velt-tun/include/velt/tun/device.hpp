#pragma once
// The open adapter: its packet session, the reader thread and the writer
// tasks that move packets between the session and bounded channels, and the
// packet half (`TunPacketIo`) that the rest of the adapter side uses.
//
// Thread "velt-wintun-rx" copies every packet the adapter delivers into the
// inbound channel without ever waiting (a full channel drops the packet);
// each writer task, on a worker of the program's worker set, hands the
// packets of its lane to the adapter and ends once every sender of its lane
// is gone. A lane is the one name of a channel on its way to the adapter:
// its packets reach the adapter in their order. A session that takes
// packets from one writer at a time gets one lane; one whose writers may
// send at once gets a lane per two processors (at most kMaxWriterLanes),
// for the TCP connections to spread over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velt/base/result.hpp"
#include "velt/platform/packet_device.hpp"
#include "velt/tun/device_error.hpp"
#include "velt/tun/packet.hpp"

namespace velt::tun {

// The packet half of the open adapter.
struct TunPacketIo {
  // Every lane to the adapter (at least one while the adapter is open).
  // Packets of one lane reach the adapter in their order; packets of
  // different lanes may pass each other, so a TCP connection keeps to one.
  std::vector<PacketSender> lanes;
  // Received by one task at a time (the ingress loop).
  PacketReceiver inbound;

  // The lane of every packet that is not a TCP connection's.
  PacketSender& first_lane() { return lanes.front(); }
};

inline constexpr std::size_t kMaxWriterLanes = 4;
// Lanes for a session of which `concurrent_senders` writers may send at
// once, on a machine of `processors` processors.
std::size_t writer_lane_count(std::size_t concurrent_senders, unsigned processors);

// Waits for room on `lane` and sends; true when the lane is closed (the
// packet is then dropped), false when sent.
asio::awaitable<bool> send_packet(PacketSender& lane, TunPacket packet);

// How the adapter was obtained.
enum class OpenLabel : std::uint8_t { CreatedFresh, ReusedLeftover, Created, ReusedAfterCreateFailed };
std::string_view open_label_text(OpenLabel label);

// "velt-tun: wintun driver version {}; adapter `{}` {}" or the form for an
// unavailable version.
std::string driver_version_line(const platform::DriverVersion& version, std::string_view interface_name,
                                OpenLabel label);

// Handle of the adapter's reader thread or of its writer tasks; they run
// on their own, and the handle only tells whether they have finished.
class ThreadHandle {
 public:
  ThreadHandle();
  bool finished() const;
  // Waits at most `timeout` for the thread to finish.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  // Called by the thread as its last step.
  void mark_finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The device's reference on its packet session: letting it go (destroying,
// reassigning or `reset`) tells the session that the device is released
// (`PacketSession::device_released`) and drops the reference.
class DeviceSessionRef {
 public:
  DeviceSessionRef() = default;
  explicit DeviceSessionRef(std::shared_ptr<platform::PacketSession> session) : session_(std::move(session)) {}
  DeviceSessionRef(DeviceSessionRef&&) noexcept = default;
  DeviceSessionRef& operator=(DeviceSessionRef&& o) noexcept {
    if (this != &o) {
      reset();
      session_ = std::move(o.session_);
    }
    return *this;
  }
  DeviceSessionRef(const DeviceSessionRef&) = delete;
  DeviceSessionRef& operator=(const DeviceSessionRef&) = delete;
  ~DeviceSessionRef() { reset(); }

  void reset() {
    if (auto s = std::move(session_)) s->device_released();
  }
  explicit operator bool() const { return session_ != nullptr; }
  platform::PacketSession* operator->() const { return session_.get(); }
  platform::PacketSession& operator*() const { return *session_; }
  // Another reference on the session, which does not release the device.
  const std::shared_ptr<platform::PacketSession>& shared() const { return session_; }

 private:
  std::shared_ptr<platform::PacketSession> session_;
};

// The open adapter. Releasing it (destroying, reassigning or `release`)
// closes its packet channels and then lets its session go (see
// DeviceSessionRef); the reader thread and the writer tasks keep their
// own references. The moves are
// the members' own, so every field travels with the device.
class TunDevice {
 public:
  TunDevice() = default;
  TunDevice(std::shared_ptr<platform::PacketSession> session, ThreadHandle reader, ThreadHandle writer,
            TunPacketIo io);

  void release();

  ThreadHandle reader;
  ThreadHandle writer;
  TunPacketIo io;
  OpenLabel label = OpenLabel::Created;
  // The adapter's interface index as its open resolved it (0 when the
  // backend gives none).
  std::uint32_t interface_index = 0;
  // Last, so that a device being replaced or destroyed closes its channels
  // before its session hears of the release, as `release` does.
  DeviceSessionRef session;
};

// Opens the adapter `interface_name` on `driver` by the open-or-create rule,
// prints the driver version line to standard output, starts the session, the
// channels, the reader thread and the writer tasks: each lane's on the next
// worker of the adapter's turn in the worker set `writers` runs on (on
// `writers` itself when it is no worker's). `writer` is marked finished once
// every writer task has ended. `processors` counts the machine's processors
// for the lanes (0: this machine's).
base::Result<TunDevice, DeviceError> open_adapter_device(platform::PacketDriver& driver,
                                                        std::string_view interface_name, bool create_first,
                                                        const asio::any_io_executor& writers, unsigned processors = 0);
// The same on the system's packet driver, loaded for this call.
base::Result<TunDevice, DeviceError> open_adapter_device(std::string_view interface_name, bool create_first,
                                                        const asio::any_io_executor& writers);

// The reader thread's body and one writer task.
void adapter_reader_loop(std::shared_ptr<platform::PacketSession> session, PacketSender inbound);
asio::awaitable<void> adapter_writer_loop(std::shared_ptr<platform::PacketSession> session, PacketReceiver lane);

}  // namespace velt::tun
