#include "auth_check.hpp"

#include <algorithm>

#include <velt/base/debug_form.hpp>

namespace velt::peer {

base::Result<std::array<std::uint8_t, 16>, std::string> check_auth_record(
    base::ByteSpan wire, base::ByteSpan mask, const std::vector<std::array<std::uint8_t, 16>>& known,
    std::uint64_t now_secs, std::uint64_t max_skew) {
  using base::err;
  if (wire.empty()) return err(std::string("EmptyRecord"));
  base::Bytes plain(wire.begin(), wire.end());
  if (mask.empty()) return err(std::string("EmptyRecord"));
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= mask[i % mask.size()];
  auto malformed = [](const std::string& inner) {
    return base::debug_tuple("InvalidUuid", base::debug_tuple("MalformedRecord", inner));
  };
  if (plain.size() < kAuthRecordSize)
    return err(malformed(base::debug_tuple("TooShort", std::to_string(plain.size()))));
  if (plain[0] != 1) return err(malformed(base::debug_tuple("UnknownVersion", std::to_string(plain[0]))));
  const std::uint64_t declared = plain[25];
  const std::uint64_t available = plain.size() - kAuthRecordSize;
  if (declared > available)
    return err(malformed(base::DebugRecord("TruncatedPadding")
                             .field_num("declared", declared)
                             .field_num("available", available)
                             .finish()));
  std::array<std::uint8_t, 16> uuid{};
  std::copy(plain.begin() + 1, plain.begin() + 17, uuid.begin());
  if (std::find(known.begin(), known.end(), uuid) == known.end())
    return err(base::debug_tuple("InvalidUuid", "UnknownUuid"));
  base::ByteReader ts_reader(base::ByteSpan(plain).subspan(17, 8));
  const std::uint64_t ts = *ts_reader.read_u64_le();
  const std::uint64_t diff = ts > now_secs ? ts - now_secs : now_secs - ts;
  if (diff > max_skew)
    return err(base::debug_tuple("InvalidUuid", base::DebugRecord("TimestampOutOfWindow")
                                                    .field_num("record_ts", ts)
                                                    .field_num("server_ts", now_secs)
                                                    .field_num("max_skew", max_skew)
                                                    .finish()));
  return uuid;
}

}  // namespace velt::peer
