#pragma once
// The auth record: the first application data of every connection, naming
// the upstream's identity (its UUID), masked with the connection's exporter
// value. Also the vocabulary of a rejected auth record or reality signal,
// which the client only displays.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "velt/veil/derivations.hpp"

namespace velt::veil {

inline constexpr std::size_t kAuthRecordLen = 26;
inline constexpr std::uint8_t kAuthRecordVersion = 1;

using AuthRecordBytes = std::array<std::uint8_t, kAuthRecordLen>;

// 01, the 16 UUID bytes, the Unix time in seconds (u64 LE), 00; byte i
// XORed with mask byte i mod 32. Reads the system's wall clock.
AuthRecordBytes encode_auth_record(const Uuid& uuid, std::span<const std::uint8_t, 32> mask);
// The same at a given time in 100-nanosecond ticks since 1601-01-01
// (times before 1970 give timestamp 0).
AuthRecordBytes encode_auth_record_at(const Uuid& uuid, std::span<const std::uint8_t, 32> mask,
                                      std::uint64_t filetime_ticks);
// The wall clock in 100-nanosecond ticks since 1601-01-01.
std::uint64_t filetime_now();
// Unix seconds of a tick count (0 before 1970).
std::uint64_t unix_seconds_from_filetime(std::uint64_t ticks);

// Each error's display text is its structured debug form.
struct AuthRecordFormatError {
  enum class Kind : std::uint8_t { TooShort, UnknownVersion, TruncatedPadding };
  Kind kind = Kind::TooShort;
  std::uint64_t length = 0;     // TooShort
  std::uint8_t version = 0;     // UnknownVersion
  std::uint64_t declared = 0;   // TruncatedPadding
  std::uint64_t available = 0;  // TruncatedPadding

  static AuthRecordFormatError too_short(std::uint64_t length);
  static AuthRecordFormatError unknown_version(std::uint8_t version);
  static AuthRecordFormatError truncated_padding(std::uint64_t declared, std::uint64_t available);
  std::string debug() const;
  std::string display() const { return debug(); }
};

struct UuidAuthError {
  enum class Kind : std::uint8_t { MalformedRecord, UnknownUuid, TimestampOutOfWindow };
  Kind kind = Kind::UnknownUuid;
  AuthRecordFormatError format;  // MalformedRecord
  std::uint64_t record_ts = 0;   // TimestampOutOfWindow
  std::uint64_t server_ts = 0;
  std::uint64_t max_skew = 0;

  static UuidAuthError malformed_record(AuthRecordFormatError e);
  static UuidAuthError unknown_uuid();
  static UuidAuthError timestamp_out_of_window(std::uint64_t record_ts, std::uint64_t server_ts,
                                               std::uint64_t max_skew);
  std::string debug() const;
  std::string display() const { return debug(); }
};

struct AuthRecordError {
  enum class Kind : std::uint8_t { EmptyRecord, InvalidUuid, NoRealitySignal, RealitySignalInvalid };
  Kind kind = Kind::EmptyRecord;
  UuidAuthError uuid;  // InvalidUuid

  static AuthRecordError empty_record() { return {Kind::EmptyRecord, {}}; }
  static AuthRecordError invalid_uuid(UuidAuthError e) { return {Kind::InvalidUuid, e}; }
  static AuthRecordError no_reality_signal() { return {Kind::NoRealitySignal, {}}; }
  static AuthRecordError reality_signal_invalid() { return {Kind::RealitySignalInvalid, {}}; }
  std::string debug() const;
  std::string display() const { return debug(); }
};

}  // namespace velt::veil
