#pragma once
// The server's check of the 26-byte auth record a client sends first.

#include <array>
#include <cstdint>
#include <vector>

#include <velt/base/bytes.hpp>
#include <velt/base/result.hpp>
#include <velt/veil/auth_record.hpp>

namespace velt::peer {

inline constexpr std::size_t kAuthRecordSize = veil::kAuthRecordLen;

// Unmasks `wire` with `mask` (byte i XOR mask[i mod 32]) and checks, in this
// order: not empty, at least 26 bytes, version 1, declared padding present,
// UUID in `known`, timestamp within `max_skew` seconds of `now_secs`.
// Gives the UUID, or the rejection in the client's error vocabulary.
base::Result<veil::Uuid, veil::AuthRecordError> check_auth_record(base::ByteSpan wire, base::ByteSpan mask,
                                                                 const std::vector<veil::Uuid>& known,
                                                                 std::uint64_t now_secs, std::uint64_t max_skew);

}  // namespace velt::peer
