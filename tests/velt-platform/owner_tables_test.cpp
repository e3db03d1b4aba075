// IPv6 rows of the owner tables keep the scope id the system gives beside
// the address, so a link-local socket is found by its address with its
// interface, and not by the same address on another interface.

#include "velt/platform/owner_tables.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace velt::platform {
namespace {

class RowTables final : public OwnerTables {
 public:
  std::vector<SocketOwnerRow> tcp6;
  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> tcp_table(AddressFamily family) override {
    if (family == AddressFamily::V6) return tcp6;
    return std::vector<SocketOwnerRow>{};
  }
  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> udp_table(AddressFamily) override {
    return std::vector<SocketOwnerRow>{};
  }
  std::optional<std::string> process_name(std::uint32_t) override { return std::nullopt; }
};

TEST(OwnerTables, Ipv6RowsKeepTheirScopeId) {
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto row_address = owner_row_address_v6(link_local, 7);
  ASSERT_TRUE(row_address.is_v6());
  EXPECT_EQ(row_address.to_v6().scope_id(), 7u);
  EXPECT_EQ(row_address.to_string(), "fe80::1%7");

  RowTables tables;
  tables.tcp6.push_back({SocketProtocol::Tcp, row_address, 5353, 4242});
  const auto on_7 = tables.find_owner(asio::ip::make_address("fe80::1%7"), 5353, std::nullopt);
  ASSERT_TRUE(on_7.ok());
  EXPECT_EQ(*on_7, std::optional<std::uint32_t>(4242u));
  const auto on_9 = tables.find_owner(asio::ip::make_address("fe80::1%9"), 5353, std::nullopt);
  ASSERT_TRUE(on_9.ok());
  EXPECT_EQ(*on_9, std::nullopt);

  // A global address comes with scope 0, as the lookup's addresses do.
  const std::array<std::uint8_t, 16> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(owner_row_address_v6(global, 0), asio::ip::make_address("2001:db8::2"));
}

}  // namespace
}  // namespace velt::platform
