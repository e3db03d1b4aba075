/*
 * Checks a masked authentication record and returns its UUID. The bytes are unmasked with a
 * repeating XOR, then length, version, padding, UUID and timestamp are checked in that order, so
 * the first failure decides the error.
 */
#include "auth_check.hpp"

#include <algorithm>

namespace velt::peer {

base::Result<veil::Uuid, veil::AuthRecordError> check_auth_record(base::ByteSpan wire, base::ByteSpan mask,
                                                                 const std::vector<veil::Uuid>& known,
                                                                 std::uint64_t now_secs, std::uint64_t max_skew) {
  using base::err;
  using veil::AuthRecordError;
  using veil::AuthRecordFormatError;
  using veil::UuidAuthError;
  // An empty mask would make the modulo below divide by zero.
  if (wire.empty() || mask.empty()) return err(AuthRecordError::empty_record());
  base::Bytes plain(wire.begin(), wire.end());
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= mask[i % mask.size()];
  auto malformed = [](AuthRecordFormatError e) {
    return AuthRecordError::invalid_uuid(UuidAuthError::malformed_record(e));
  };
  if (plain.size() < kAuthRecordSize) return err(malformed(AuthRecordFormatError::too_short(plain.size())));
  if (plain[0] != veil::kAuthRecordVersion) return err(malformed(AuthRecordFormatError::unknown_version(plain[0])));
  const std::uint64_t declared = plain[25];
  // The size check above keeps this from wrapping. Bytes beyond the declared padding are accepted:
  // with 10 available, 4 passes and 12 is refused.
  const std::uint64_t available = plain.size() - kAuthRecordSize;
  if (declared > available) return err(malformed(AuthRecordFormatError::truncated_padding(declared, available)));
  veil::Uuid uuid{};
  std::copy(plain.begin() + 1, plain.begin() + 17, uuid.begin());
  if (std::find(known.begin(), known.end(), uuid) == known.end())
    return err(AuthRecordError::invalid_uuid(UuidAuthError::unknown_uuid()));
  base::ByteReader ts_reader(base::ByteSpan(plain).subspan(17, 8));
  const std::uint64_t ts = *ts_reader.read_u64_le();
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With now 100
  // and ts 130 the difference is 30, which a skew of 30 still allows.
  const std::uint64_t diff = ts > now_secs ? ts - now_secs : now_secs - ts;
  if (diff > max_skew)
    return err(AuthRecordError::invalid_uuid(UuidAuthError::timestamp_out_of_window(ts, now_secs, max_skew)));
  return uuid;
}

}  // namespace velt::peer
