#pragma once
// The open adapter: its packet session, the reader and writer threads that
// move packets between the session and two bounded channels, and the packet
// half (`TunPacketIo`) that the rest of the adapter side uses.
//
// Thread "velt-wintun-rx" copies every packet the adapter delivers into the
// inbound channel without ever waiting (a full channel drops the packet);
// thread "velt-wintun-tx" hands the packets of the outbound channel to the
// adapter and ends once every outbound sender is gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "velt/base/result.hpp"
#include "velt/platform/packet_device.hpp"
#include "velt/tun/device_error.hpp"
#include "velt/tun/packet.hpp"

namespace velt::tun {

// The packet half of the open adapter.
struct TunPacketIo {
  PacketSender outbound;
  // Received by one task at a time (the ingress loop).
  PacketReceiver inbound;
};

// Waits for room on the outbound channel and sends; true when the channel is
// closed (the packet is then dropped), false when sent.
asio::awaitable<bool> send_packet(PacketSender& outbound, TunPacket packet);

// How the adapter was obtained.
enum class OpenLabel : std::uint8_t { CreatedFresh, ReusedLeftover, Created, ReusedAfterCreateFailed };
std::string_view open_label_text(OpenLabel label);

// "velt-tun: wintun driver version {}; adapter `{}` {}" or the form for an
// unavailable version.
std::string driver_version_line(const platform::DriverVersion& version, std::string_view interface_name,
                                OpenLabel label);

// Handle of one of the adapter's threads; the thread runs detached, and the
// handle only tells whether it has finished.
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

// The open adapter. Releasing it (destroying or reassigning) lets the session
// know (`PacketSession::device_released`) and drops this reference; the
// threads keep their own.
class TunDevice {
 public:
  TunDevice() = default;
  TunDevice(std::shared_ptr<platform::PacketSession> session, ThreadHandle reader, ThreadHandle writer,
            TunPacketIo io);
  TunDevice(TunDevice&&) noexcept = default;
  TunDevice& operator=(TunDevice&& o) noexcept;
  ~TunDevice();

  void release();

  std::shared_ptr<platform::PacketSession> session;
  ThreadHandle reader;
  ThreadHandle writer;
  TunPacketIo io;
  OpenLabel label = OpenLabel::Created;
  // The adapter's interface index as its open resolved it (0 when the
  // backend gives none).
  std::uint32_t interface_index = 0;
};

// Opens the adapter `interface_name` on `driver` by the open-or-create rule,
// prints the driver version line to standard output, starts the session, the
// two channels and the two threads.
base::Result<TunDevice, DeviceError> open_wintun_device(platform::PacketDriver& driver,
                                                        std::string_view interface_name, bool create_first);
// The same on the system's packet driver, loaded for this call.
base::Result<TunDevice, DeviceError> open_wintun_device(std::string_view interface_name, bool create_first);

// The threads' bodies.
void wintun_reader_loop(std::shared_ptr<platform::PacketSession> session, PacketSender inbound);
void wintun_writer_thread(std::shared_ptr<platform::PacketSession> session, PacketReceiver outbound);
asio::awaitable<void> wintun_writer_loop(std::shared_ptr<platform::PacketSession> session, PacketReceiver outbound);

}  // namespace velt::tun
