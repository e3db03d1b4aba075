#pragma once
// TWXP: the messages spoken inside a multiplexed connection.
//  - TwxpRequest: the payload of every OPEN frame (what the stream is for);
//  - TwxpDatagram: one UDP datagram of an association (one per DATA frame,
//    and the plaintext of a native UDP packet);
//  - TwxpControl: a connection-level control message on stream 0, and the
//    first DATA payload of a UDP association stream.
// Every multi-byte integer is big-endian. All functions are pure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::veil {

inline constexpr std::uint8_t kTwxpVersion = 0x00;
inline constexpr std::uint8_t kTwxpCmdTcpConnect = 0x01;
inline constexpr std::uint8_t kTwxpCmdUdpAssociate = 0x02;
inline constexpr std::uint8_t kTwxpCmdSessionEnvelope = 0x80;

inline constexpr std::uint8_t kTwxpFlagInitialData = 0x01;
inline constexpr std::uint8_t kTwxpFlagsAllowed = 0x03;

inline constexpr std::size_t kTwxpMaxInitialData = 61440;
inline constexpr std::size_t kTwxpMaxDatagramPayload = 65507;
inline constexpr std::size_t kTwxpMaxControl = 4096;

// Caps flag: the upstream confirms a TCP connect with a first frame.
inline constexpr std::uint32_t kCapsFlagConfirmsConnect = 0x20;

class TwxpError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    Truncated,
    UnsupportedVersion,
    UnknownCommand,
    UnknownAddressType,
    UnknownControlOp,
    InvalidDomainLength,
    InvalidDomain,
    InvalidSessionEnvelope,
    ReservedFlags,
    InitialDataTooLarge,
    DatagramPayloadTooLarge,
    ControlFrameTooLarge,
    TrailingBytes,
  };

  TwxpError(Kind kind = Kind::Empty, std::uint64_t value = 0) : kind_(kind), value_(value) {}

  Kind kind() const { return kind_; }
  // The byte or count the variant carries (0 for unit variants).
  std::uint64_t value() const { return value_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const TwxpError&) const = default;

 private:
  Kind kind_;
  std::uint64_t value_;
};

struct TwxpRequest {
  std::uint8_t command = kTwxpCmdTcpConnect;
  net::TargetAddr target;
  std::uint16_t port = 0;
  std::uint8_t flags = 0;
  base::Bytes initial_data;

  // The request with `data` as initial data; flags bit 0 set exactly when it
  // is non-empty, the other bits unchanged.
  static TwxpRequest with_initial_data(TwxpRequest request, base::Bytes data);
  // The canonical session envelope: command 0x80 to 0.0.0.0:0, no flags, no data.
  static TwxpRequest session_envelope();

  bool operator==(const TwxpRequest&) const = default;
};

struct TwxpDatagram {
  std::uint32_t assoc_id = 0;
  net::TargetAddr target;
  std::uint16_t port = 0;
  base::Bytes payload;

  bool operator==(const TwxpDatagram&) const = default;
};

struct Caps {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint16_t max_streams = 0;
  std::uint32_t max_inflight_bytes = 0;
  std::uint8_t hop_count = 1;

  std::string debug() const;
  bool operator==(const Caps&) const = default;
};

struct TwxpControl {
  struct HeartbeatPing {
    std::array<std::uint8_t, 4> bytes{};
    bool operator==(const HeartbeatPing&) const = default;
  };
  struct HeartbeatPong {
    std::array<std::uint8_t, 4> bytes{};
    bool operator==(const HeartbeatPong&) const = default;
  };
  struct AssocClose {
    std::uint32_t assoc_id = 0;
    std::uint8_t reason = 0;
    bool operator==(const AssocClose&) const = default;
  };
  struct Stats {
    base::Bytes bytes;
    bool operator==(const Stats&) const = default;
  };
  struct UdpAssocReady {
    std::uint32_t assoc_id = 0;
    bool operator==(const UdpAssocReady&) const = default;
  };

  std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady> value;

  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }
  // `HeartbeatPing([0, 0, 0, 1])`, `Caps(Caps { version: 0, ... })`,
  // `UdpAssocReady { assoc_id: 42 }`, ...
  std::string debug() const;
  bool operator==(const TwxpControl&) const = default;
};

// Appends the address (type byte and body).
base::Result<void, TwxpError> encode_target_addr(const net::TargetAddr& addr, base::Bytes& out);

base::Result<base::Bytes, TwxpError> encode_twxp_request(const TwxpRequest& request);
// The server side's reading of an OPEN payload: version, command, address,
// port, flags (bits 2-7 must be clear), then the initial data when flags bit 0
// is set (nothing may follow when it is clear).
base::Result<TwxpRequest, TwxpError> decode_twxp_request(base::ByteSpan input);

base::Result<base::Bytes, TwxpError> encode_twxp_datagram(const TwxpDatagram& datagram);
base::Result<TwxpDatagram, TwxpError> decode_twxp_datagram(base::ByteSpan input);

base::Result<base::Bytes, TwxpError> encode_twxp_control(const TwxpControl& control);
base::Result<TwxpControl, TwxpError> decode_twxp_control(base::ByteSpan input);

}  // namespace velt::veil
