#pragma once
// UpstreamError: why one upstream connection could not be established, from
// the address lookup through the connection attempts, the camouflaged
// handshake and the capability exchange to the canonical session set-up.
// Its display is the text the program prints for that failure.

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"
#include "velt/veil/transport_frame.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux_frame.hpp"

namespace velt::client {

enum class UpstreamErrorKind : std::uint8_t {
  Resolve,            // the server's address could not be looked up
  Settings,           // the upstream's connection settings could not be prepared
  AttemptCancelled,   // one connection attempt was cancelled
  AttemptTimedOut,    // one connection attempt ran out of its time
  Connect,            // one connection attempt failed before or after the handshake (I/O)
  Handshake,          // one connection attempt failed in the camouflaged handshake
  NoAddresses,        // nothing to try
  ConnectDeadline,    // the establishment's connect deadline passed
  ConnectTaskFailed,  // an attempt task ended abnormally
  AddressesFailed,    // every attempt ended without an error of its own
  CapsTimedOut,
  CapsClosed,
  CapsUndecodable,
  CapsUnexpected,
  CapsViolatesV0,
  CapsEncode,
  CapsSend,
  Session,  // the canonical session set-up failed
};

class UpstreamError : public base::ErrorFamily<UpstreamError, UpstreamErrorKind, veil::VeilError, veil::TwxpError,
                                               veil::MuxError, std::string> {
 public:
  static UpstreamError resolve(std::string text) { return {Kind::Resolve, std::move(text)}; }
  static UpstreamError settings(std::string text) { return {Kind::Settings, std::move(text)}; }
  static UpstreamError attempt_cancelled(std::string address) {
    return {Kind::AttemptCancelled, base::ErrorTexts{std::move(address)}};
  }
  static UpstreamError attempt_timed_out(std::string address) {
    return {Kind::AttemptTimedOut, base::ErrorTexts{std::move(address)}};
  }
  // Connect for an I/O failure, Handshake for any other.
  static UpstreamError attempt_failed(std::string address, veil::VeilError e) {
    const Kind kind = e.kind() == veil::VeilError::Kind::Io ? Kind::Connect : Kind::Handshake;
    return {kind, base::ErrorTexts{std::move(address)}, std::move(e)};
  }
  static UpstreamError no_addresses(std::string upstream, std::string label) {
    return {Kind::NoAddresses, base::ErrorTexts{std::move(upstream), std::move(label)}};
  }
  static UpstreamError connect_deadline(std::string upstream) {
    return {Kind::ConnectDeadline, base::ErrorTexts{std::move(upstream)}};
  }
  static UpstreamError connect_task_failed(std::string upstream, std::string failure) {
    return {Kind::ConnectTaskFailed, base::ErrorTexts{std::move(upstream), std::move(failure)}};
  }
  static UpstreamError addresses_failed(std::string upstream, std::string label) {
    return {Kind::AddressesFailed, base::ErrorTexts{std::move(upstream), std::move(label)}};
  }
  static UpstreamError caps_timed_out() { return UpstreamError(Kind::CapsTimedOut); }
  static UpstreamError caps_closed() { return UpstreamError(Kind::CapsClosed); }
  static UpstreamError caps_undecodable(veil::TwxpError e) { return {Kind::CapsUndecodable, std::move(e)}; }
  static UpstreamError caps_unexpected(std::string message) {
    return {Kind::CapsUnexpected, base::ErrorTexts{std::move(message)}};
  }
  static UpstreamError caps_violates_v0(std::uint32_t version) {
    return {Kind::CapsViolatesV0, base::ErrorNumbers{version, 0, 0}};
  }
  static UpstreamError caps_encode(veil::TwxpError e) { return {Kind::CapsEncode, std::move(e)}; }
  static UpstreamError caps_send(veil::MuxError e) { return {Kind::CapsSend, std::move(e)}; }
  static UpstreamError session(std::string text) { return {Kind::Session, std::move(text)}; }

  UpstreamError() : ErrorFamily(Kind::CapsClosed) {}

  // The transport error of Connect and Handshake.
  const veil::VeilError* transport_error() const { return payload<veil::VeilError>(); }

  // "127.0.0.1:443: timed out after 4 s", "timed out waiting for CAPS", ...
  std::string display() const;
  // `AttemptTimedOut { address: "127.0.0.1:443" }`, `CapsTimedOut`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::client
