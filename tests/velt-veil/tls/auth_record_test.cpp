/*
 * Tests the encoder of a short authentication record and the texts of its errors. The encoder lays
 * out a version byte, a 16-byte UUID, an 8-byte little-endian Unix time and a final zero byte,
 * then XORs the result with the leading bytes of a 32-byte mask. Most tests pass the clock in as a
 * tick count to get fixed results, and one reads the real clock and brackets it.
 */
#include "velt/veil/auth_record.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velt::veil {
namespace {

// Number of 100-nanosecond ticks from 1601, where FILETIME starts, to 1970: 11644473600 seconds
// times 10000000.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

const Uuid kUuid = {0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x11, 0xd3,
                    0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};

TEST(AuthRecord, ZeroMaskGivesThePlainRecord) {
  const std::array<std::uint8_t, 32> zero{};
  // 2026-12-14 00:00:00 UTC plus 0.9 s: the fraction is dropped.
  const std::uint64_t secs = 1797206400;
  // The seconds value is 0x6b1f3180, which appears as 80311f6b with four zero bytes after it,
  // lowest byte first. The extra 9000000 ticks are less than one second and leave no trace.
  const auto rec = encode_auth_record_at(kUuid, zero, kUnixEpochTicks + secs * 10000000 + 9000000);
  EXPECT_EQ(base::to_hex(rec),
            "01" "3f2504e04f8911d39a0c0305e82c3301" "80311f6b00000000" "00");
}

TEST(AuthRecord, MaskRoundTripsAndBindsTheConnection) {
  std::array<std::uint8_t, 32> mask_a{}, mask_b{}, zero{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Both masks vary with the position, so a mask applied at the wrong offset would not cancel
    // out below.
    mask_a[i] = static_cast<std::uint8_t>(i * 7 + 3);
    mask_b[i] = static_cast<std::uint8_t>(0xff - i);
  }
  const std::uint64_t ticks = kUnixEpochTicks + 1234567890ULL * 10000000;
  const auto plain = encode_auth_record_at(kUuid, zero, ticks);
  const auto a = encode_auth_record_at(kUuid, mask_a, ticks);
  const auto b = encode_auth_record_at(kUuid, mask_b, ticks);
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < kAuthRecordLen; ++i) {
    // XOR is its own inverse, so applying the same mask again must give back the plain record. For
    // byte 0, the version 0x01 with mask 0x03 is sent as 0x02.
    EXPECT_EQ(a[i] ^ mask_a[i], plain[i]) << i;
    EXPECT_EQ(b[i] ^ mask_b[i], plain[i]) << i;
  }
}

TEST(AuthRecord, ClockBefore1970GivesZero) {
  const std::array<std::uint8_t, 32> zero{};
  // Both values lie before the epoch, where an unsigned subtraction would wrap to a huge time. The
  // encoder must write zero instead.
  for (std::uint64_t ticks : {std::uint64_t{0}, kUnixEpochTicks - 1}) {
    const auto rec = encode_auth_record_at(kUuid, zero, ticks);
    // The time starts at byte 17, after one version byte and 16 UUID bytes.
    for (int i = 17; i < 25; ++i) EXPECT_EQ(rec[i], 0) << i;
  }
  EXPECT_EQ(unix_seconds_from_filetime(kUnixEpochTicks), 0u);
  EXPECT_EQ(unix_seconds_from_filetime(kUnixEpochTicks + 10000000), 1u);
}

// Reads the clock the encoder reads: time() may come from a coarse clock that
// still shows the last second while the precise clock has moved on.
std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(AuthRecord, WallClockIsUnixTime) {
  const std::array<std::uint8_t, 32> zero{};
  // Reading the clock on both sides of the call keeps the test stable when a second boundary falls
  // in between.
  const std::uint64_t before = unix_seconds_now();
  const auto rec = encode_auth_record(kUuid, zero);
  const std::uint64_t after = unix_seconds_now();
  std::uint64_t ts = 0;
  // Each byte is widened to 64 bits before the shift, since shifts up to 56 would not fit in an
  // int.
  for (int i = 0; i < 8; ++i) ts |= std::uint64_t{rec[17 + i]} << (8 * i);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(AuthRecordError, DisplayTexts) {
  struct Case {
    AuthRecordError e;
    const char* text;
  };
  // Wrapped errors print from the outside in: too_short(3) inside malformed_record inside
  // invalid_uuid gives InvalidUuid(MalformedRecord(TooShort(3))). Display and debug share this
  // text.
  const Case cases[] = {
      {AuthRecordError::empty_record(), "EmptyRecord"},
      {AuthRecordError::invalid_uuid(UuidAuthError::unknown_uuid()), "InvalidUuid(UnknownUuid)"},
      {AuthRecordError::invalid_uuid(UuidAuthError::timestamp_out_of_window(100, 500, 300)),
       "InvalidUuid(TimestampOutOfWindow { record_ts: 100, server_ts: 500, max_skew: 300 })"},
      {AuthRecordError::invalid_uuid(
           UuidAuthError::malformed_record(AuthRecordFormatError::too_short(3))),
       "InvalidUuid(MalformedRecord(TooShort(3)))"},
      {AuthRecordError::invalid_uuid(
           UuidAuthError::malformed_record(AuthRecordFormatError::unknown_version(2))),
       "InvalidUuid(MalformedRecord(UnknownVersion(2)))"},
      {AuthRecordError::invalid_uuid(
           UuidAuthError::malformed_record(AuthRecordFormatError::truncated_padding(9, 4))),
       "InvalidUuid(MalformedRecord(TruncatedPadding { declared: 9, available: 4 }))"},
      {AuthRecordError::no_reality_signal(), "NoRealitySignal"},
      {AuthRecordError::reality_signal_invalid(), "RealitySignalInvalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(c.e.debug(), c.text);
  }
}

}  // namespace
}  // namespace velt::veil
