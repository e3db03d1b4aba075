#pragma once
// The packet device: a virtual network adapter that hands whole IP packets
// to the process and takes packets back, behind one interface with a backend
// per platform (the Wintun driver on Windows, /dev/net/tun on Linux).
//
// The driver opens or creates a named adapter; an adapter starts one packet
// session; the session is what the reader and writer threads use. Error
// texts are the system's or the driver's own, without any prefix.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/result.hpp"

namespace velt::platform {

enum class PacketReceive : std::uint8_t { Packet, Empty, Failed };
enum class PacketWait : std::uint8_t { Readable, Shutdown, Failed };

// One packet session. `try_receive` and `wait_readable` belong to a single
// reader thread and the send calls to the writer threads, of which at most
// `concurrent_senders` send at once; `signal_shutdown` and `device_released`
// may be called from any thread.
class PacketSession {
 public:
  virtual ~PacketSession() = default;

  // Without waiting: copies the next packet into `packet` (Packet), finds
  // none waiting (Empty), or fails. A backend that lets the system hand
  // over long TCP packets (segmentation offload) may deliver a TCP/IPv4
  // packet of up to 64 KiB and a TCP or UDP checksum that covers the
  // pseudo-header alone: the adapter side reads payloads without checking
  // their checksums.
  virtual PacketReceive try_receive(std::vector<std::uint8_t>& packet) = 0;
  // Waits without time limit until packets may be waiting or shutdown has
  // been signalled.
  virtual PacketWait wait_readable() = 0;
  // Queues one packet for the system; false when it was dropped.
  virtual bool send(std::span<const std::uint8_t> packet) = 0;
  // How many writer threads may call the send functions at the same time.
  // Where the system takes the packet in the writer's own call (a tun
  // device delivers it to the receiving socket there), each further writer
  // lets more of that work run at once.
  virtual std::size_t concurrent_senders() const { return 1; }

  // Whether the system completes the TCP checksum of a packet handed over
  // with `send_checksum_partial`.
  virtual bool completes_checksums() const { return false; }
  // Queues one TCP/IPv4 packet, `packet` followed by `tail` (often empty),
  // whose TCP checksum field holds the folded sum of the pseudo-header
  // alone (not complemented); the system computes the checksum over the
  // TCP header and payload. False when dropped or not supported.
  virtual bool send_checksum_partial(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> tail) {
    (void)packet;
    (void)tail;
    return false;
  }

  // Whether the system takes a TCP/IPv4 packet longer than the link's
  // segments and cuts it into segments itself (`send_segmented`).
  virtual bool sends_segmented() const { return false; }
  // Queues one TCP/IPv4 packet: `headers` (an IPv4 header of 20 bytes with
  // the total length and header checksum of the whole packet, then a TCP
  // header whose checksum field holds the folded sum of the pseudo-header
  // alone), then the bytes of `payloads` in order. The system cuts the
  // payload into segments of `segment_size` bytes (the last may be shorter),
  // each with the headers' fields and its own sequence number and
  // checksums. False when dropped or not supported.
  virtual bool send_segmented(std::span<const std::uint8_t> headers,
                              std::span<const std::span<const std::uint8_t>> payloads, std::uint16_t segment_size) {
    (void)headers;
    (void)payloads;
    (void)segment_size;
    return false;
  }
  // Wakes the reader's wait with Shutdown.
  virtual void signal_shutdown() = 0;
  // The device that owns the session has been released by its user. A
  // backend whose adapter can only be opened again once the session is gone
  // ends the reader here; the others leave the reader running.
  virtual void device_released() = 0;
};

// One open adapter, before its session.
class PacketAdapter {
 public:
  virtual ~PacketAdapter() = default;
  virtual base::Result<std::shared_ptr<PacketSession>, std::string> start_session() = 0;
  // The system's interface index of the adapter as the open resolved it; 0
  // where the backend names its interface by name alone.
  virtual std::uint32_t interface_index() const { return 0; }
};

// The running driver's version: major in the high 16 bits, minor in the low
// 16 bits; 0 when unavailable, with the system's error text.
struct DriverVersion {
  std::uint32_t version = 0;
  std::string error_text;
};

class PacketDriver {
 public:
  virtual ~PacketDriver() = default;
  // One open attempt: the adapter `name` must already exist.
  virtual base::Result<std::shared_ptr<PacketAdapter>, std::string> open_adapter(std::string_view name) = 0;
  // One create attempt: a new adapter `name`.
  virtual base::Result<std::shared_ptr<PacketAdapter>, std::string> create_adapter(std::string_view name) = 0;
  virtual DriverVersion running_driver_version() = 0;
};

// Loads the system's packet driver.
base::Result<std::shared_ptr<PacketDriver>, std::string> load_packet_driver();

// Gives the calling thread a name the system's tools show (at most 15 bytes
// are kept on Linux).
void name_current_thread(const char* name);

}  // namespace velt::platform
