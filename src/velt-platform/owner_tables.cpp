// The parts of the owner tables every backend shares.

#include "velt/platform/owner_tables.hpp"

namespace velt::platform {

asio::ip::address owner_row_address_v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id) {
  asio::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = bytes[i];
  return asio::ip::address_v6(b, scope_id);
}

}  // namespace velt::platform
