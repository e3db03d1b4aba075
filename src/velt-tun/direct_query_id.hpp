#pragma once

#include <cstdint>

namespace velt::tun {

// The id of a direct name query: the nanoseconds within the current second
// of the system's Unix time plus 1, cut to 16 bits (1 before 1970).
std::uint16_t direct_query_id();

}  // namespace velt::tun
