#pragma once
// InboundError: why a proxied connection ended badly. The client's own
// connection failed or sent a malformed request, the request for the
// tunnel could not be encoded, no tunnel stream could be opened, the
// stream or the direct connection failed while carrying the bytes, the
// upstream broke the UDP association's exchange, or one of its datagrams
// could not be framed for the client. Its display is the text the
// gate prints on the connection-end line.

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"
#include "velt/base/io_error.hpp"
#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/tunnel_open_error.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::client {

enum class InboundErrorKind : std::uint8_t {
  Client,       // the client's connection (or its UDP socket) failed
  Request,      // the client's request was malformed
  Codec,        // a tunnel request, control message or datagram could not be encoded or decoded
  Open,         // no tunnel stream for a connection ("open stream failed: ...")
  OpenUdp,      // no tunnel stream for a UDP association
  Carry,        // the relay or the direct connection failed while carrying the bytes
  Stream,       // the tunnel stream failed outside a relay
  Association,  // the upstream broke the UDP association's exchange
  Datagram,     // a datagram from the tunnel could not be framed for the client
};

class InboundError : public base::ErrorFamily<InboundError, InboundErrorKind, base::IoError, veil::TwxpError,
                                              TunnelOpenError, EgressError, veil::MuxError> {
 public:
  // The value a successful result holds in its unused error slot.
  InboundError() : ErrorFamily(Kind::Request, base::ErrorTexts{std::string()}) {}

  static InboundError client(base::IoError e) { return {Kind::Client, std::move(e)}; }
  static InboundError request(std::string text) { return {Kind::Request, base::ErrorTexts{std::move(text)}}; }
  static InboundError codec(veil::TwxpError e) { return {Kind::Codec, std::move(e)}; }
  static InboundError open(TunnelOpenError e) { return {Kind::Open, std::move(e)}; }
  static InboundError open_udp(TunnelOpenError e) { return {Kind::OpenUdp, std::move(e)}; }
  static InboundError carry(EgressError e) { return {Kind::Carry, std::move(e)}; }
  static InboundError stream(veil::MuxError e) { return {Kind::Stream, std::move(e)}; }
  static InboundError association(std::string text) {
    return {Kind::Association, base::ErrorTexts{std::move(text)}};
  }
  static InboundError datagram(std::string text) { return {Kind::Datagram, base::ErrorTexts{std::move(text)}}; }

  static std::span<const base::ErrorVariant> variants();
  std::string display() const;

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::client
