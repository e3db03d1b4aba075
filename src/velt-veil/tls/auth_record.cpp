/*
 * Builds the masked authentication record that carries a UUID and a timestamp, and describes the
 * errors that can arise around such records. Encoding runs from the system clock to FILETIME
 * ticks, then to Unix seconds, then into a fixed byte layout that is XORed with a 32-byte mask.
 * The error types are tagged values: a factory sets the kind and the fields belonging to it, and
 * debug() uses the kind to choose which fields to print.
 */
#include "velt/veil/auth_record.hpp"

#include <chrono>

#include "velt/base/debug_form.hpp"

namespace velt::veil {
namespace {

// 1970-01-01 in 100-nanosecond ticks since 1601-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

}  // namespace

std::uint64_t unix_seconds_from_filetime(std::uint64_t ticks) {
  // The comparison keeps the unsigned subtraction from wrapping for times before 1970, which
  // become 0. The division drops fractions: 25000000 ticks past the epoch give 2 seconds.
  return ticks >= kUnixEpochTicks ? (ticks - kUnixEpochTicks) / kTicksPerSecond : 0;
}

std::uint64_t filetime_now() {
  const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  // The clock's own tick length depends on the platform, so the value is converted to
  // 100-nanosecond units before the epoch offset is added.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                         since_unix)
                         .count();
  // The sum is signed because a clock set before 1970 gives negative ticks. A total at or below
  // zero, meaning 1601 or earlier, is returned as 0.
  const std::int64_t total = static_cast<std::int64_t>(kUnixEpochTicks) + ticks;
  return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

// Takes the time as an argument, so equal inputs give equal bytes. Before masking, byte 0 is the
// version, bytes 1 to 16 the UUID, 17 to 24 the timestamp and 25 the padding length.
AuthRecordBytes encode_auth_record_at(const Uuid& uuid, std::span<const std::uint8_t, 32> mask,
                                      std::uint64_t filetime_ticks) {
  const std::uint64_t ts = unix_seconds_from_filetime(filetime_ticks);
  AuthRecordBytes rec{};
  rec[0] = kAuthRecordVersion;
  for (std::size_t i = 0; i < 16; ++i) rec[1 + i] = uuid[i];
  // The timestamp is stored least significant byte first: 0x0102 puts 0x02 in byte 17 and 0x01 in
  // byte 18.
  for (int i = 0; i < 8; ++i) rec[17 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
  rec[25] = 0;  // padding length: none follows
  // Masking comes last so that it covers every field, the version included. XOR undoes itself, so
  // applying the same mask again restores the plain record.
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] ^= mask[i % 32];
  return rec;
}

AuthRecordBytes encode_auth_record(const Uuid& uuid, std::span<const std::uint8_t, 32> mask) {
  return encode_auth_record_at(uuid, mask, filetime_now());
}

AuthRecordFormatError AuthRecordFormatError::too_short(std::uint64_t length) {
  AuthRecordFormatError e;
  e.kind = Kind::TooShort;
  e.length = length;
  return e;
}

AuthRecordFormatError AuthRecordFormatError::unknown_version(std::uint8_t version) {
  AuthRecordFormatError e;
  e.kind = Kind::UnknownVersion;
  e.version = version;
  return e;
}

AuthRecordFormatError AuthRecordFormatError::truncated_padding(std::uint64_t declared,
                                                               std::uint64_t available) {
  AuthRecordFormatError e;
  e.kind = Kind::TruncatedPadding;
  e.declared = declared;
  e.available = available;
  return e;
}

std::string AuthRecordFormatError::debug() const {
  switch (kind) {
    case Kind::TooShort: return base::debug_tuple("TooShort", std::to_string(length));
    case Kind::UnknownVersion: return base::debug_tuple("UnknownVersion", std::to_string(version));
    case Kind::TruncatedPadding:
      return base::DebugRecord("TruncatedPadding")
          .field_num("declared", declared)
          .field_num("available", available)
          .finish();
  }
  // Reached only if kind holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

UuidAuthError UuidAuthError::malformed_record(AuthRecordFormatError e) {
  UuidAuthError u;
  u.kind = Kind::MalformedRecord;
  u.format = e;
  return u;
}

UuidAuthError UuidAuthError::unknown_uuid() {
  UuidAuthError u;
  u.kind = Kind::UnknownUuid;
  return u;
}

UuidAuthError UuidAuthError::timestamp_out_of_window(std::uint64_t record_ts,
                                                     std::uint64_t server_ts,
                                                     std::uint64_t max_skew) {
  UuidAuthError u;
  u.kind = Kind::TimestampOutOfWindow;
  u.record_ts = record_ts;
  u.server_ts = server_ts;
  u.max_skew = max_skew;
  return u;
}

std::string UuidAuthError::debug() const {
  switch (kind) {
    // The nested format error is filled in only for this kind, so its text is built only here.
    case Kind::MalformedRecord: return base::debug_tuple("MalformedRecord", format.debug());
    case Kind::UnknownUuid: return "UnknownUuid";
    case Kind::TimestampOutOfWindow:
      return base::DebugRecord("TimestampOutOfWindow")
          .field_num("record_ts", record_ts)
          .field_num("server_ts", server_ts)
          .field_num("max_skew", max_skew)
          .finish();
  }
  return {};
}

std::string AuthRecordError::debug() const {
  switch (kind) {
    case Kind::EmptyRecord: return "EmptyRecord";
    case Kind::InvalidUuid: return base::debug_tuple("InvalidUuid", uuid.debug());
    case Kind::NoRealitySignal: return "NoRealitySignal";
    case Kind::RealitySignalInvalid: return "RealitySignalInvalid";
  }
  return {};
}

}  // namespace velt::veil
