#include "velt/client/routing/owner_process.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace velt::client {
namespace {

using platform::AddressFamily;
using platform::OwnerTableError;
using platform::SocketOwnerRow;
using platform::SocketProtocol;
using Rows = std::vector<SocketOwnerRow>;

// Owner tables held in memory, counting how often they are read.
class FakeTables final : public platform::OwnerTables {
 public:
  Rows tcp, udp;
  std::unordered_map<std::uint32_t, std::string> names;
  bool fail = false;
  int table_reads = 0;
  int name_reads = 0;

  base::Result<Rows, OwnerTableError> tcp_table(AddressFamily) override {
    ++table_reads;
    if (fail) return base::err(OwnerTableError{OwnerTableError::Kind::System, 5});
    return tcp;
  }
  base::Result<Rows, OwnerTableError> udp_table(AddressFamily) override { return udp; }
  std::optional<std::string> process_name(std::uint32_t pid) override {
    ++name_reads;
    auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

SocketAddress addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

struct ResolverFixture : ::testing::Test {
  std::shared_ptr<FakeTables> tables = std::make_shared<FakeTables>();
  CachingOwnerResolver::Clock::time_point now{};
  CachingOwnerResolver resolver{tables, [this] { return now; }};
  void advance(std::chrono::milliseconds d) { now += d; }
};

TEST_F(ResolverFixture, FindsOwnerAndCachesItPerSocket) {
  tables->tcp = {{SocketProtocol::Tcp, asio::ip::make_address("127.0.0.1"), 40000, 77}};
  tables->names[77] = "Game.EXE";
  EXPECT_EQ(resolver.lookup(addr("127.0.0.1", 40000)), (OwnerInfo{"game.exe", 77}));
  advance(std::chrono::milliseconds(10));
  EXPECT_EQ(resolver.lookup(addr("127.0.0.1", 40000)), (OwnerInfo{"game.exe", 77}));
  EXPECT_EQ(tables->table_reads, 1) << "the second lookup is a cache hit";
  advance(std::chrono::seconds(8));
  resolver.lookup(addr("127.0.0.1", 40000));
  EXPECT_EQ(tables->table_reads, 2) << "owners are cached for 8 s";
  EXPECT_EQ(tables->name_reads, 2) << "names are cached for 5 s";
}

TEST_F(ResolverFixture, MissesAreCachedFor50Ms) {
  EXPECT_EQ(resolver.lookup(addr("10.0.0.2", 5000)), std::nullopt);
  advance(std::chrono::milliseconds(10));
  EXPECT_EQ(resolver.lookup(addr("10.0.0.2", 5000)), std::nullopt);
  EXPECT_EQ(tables->table_reads, 1);
  advance(std::chrono::milliseconds(50));
  tables->udp = {{SocketProtocol::Udp, asio::ip::make_address("10.0.0.2"), 5000, 9}};
  EXPECT_EQ(resolver.lookup(addr("10.0.0.2", 5000)), (OwnerInfo{"", 9})) << "unknown pid: empty name";
  EXPECT_EQ(tables->table_reads, 2);
}

TEST_F(ResolverFixture, MatchingIsExactAndTcpComesFirst) {
  tables->udp = {{SocketProtocol::Udp, asio::ip::make_address("0.0.0.0"), 5000, 1},
                 {SocketProtocol::Udp, asio::ip::make_address("10.0.0.2"), 6000, 2}};
  tables->tcp = {{SocketProtocol::Tcp, asio::ip::make_address("10.0.0.2"), 6000, 3}};
  tables->names = {{1, "wild"}, {2, "udp"}, {3, "tcp"}};
  EXPECT_EQ(resolver.lookup(addr("10.0.0.2", 5000)), std::nullopt) << "a wildcard bind does not match";
  EXPECT_EQ(resolver.lookup(addr("10.0.0.2", 6000))->name, "tcp");
}

TEST_F(ResolverFixture, TableFailureIsNoOwner) {
  tables->fail = true;
  tables->tcp = {{SocketProtocol::Tcp, asio::ip::make_address("127.0.0.1"), 1, 1}};
  EXPECT_EQ(resolver.lookup(addr("127.0.0.1", 1)), std::nullopt);
}

TEST_F(ResolverFixture, IllFormedNamesAreRepairedAndLowercased) {
  tables->tcp = {{SocketProtocol::Tcp, asio::ip::make_address("::1"), 443, 4}};
  tables->names[4] = "Caf\xc3\xa9\xff.EXE";
  EXPECT_EQ(resolver.lookup(addr("::1", 443))->name, "caf\xc3\xa9\xef\xbf\xbd.exe");
}

TEST_F(ResolverFixture, SweepsExpiredEntriesOnlyPastTheThreshold) {
  for (unsigned short p = 1; p <= 4000; ++p) resolver.lookup(addr("10.1.0.1", p));
  advance(std::chrono::milliseconds(100));
  for (unsigned short p = 1; p <= 97; ++p) resolver.lookup(addr("10.2.0.1", p));
  EXPECT_EQ(resolver.cached_flows(), 4097u);
  resolver.lookup(addr("10.3.0.1", 1));
  EXPECT_EQ(resolver.cached_flows(), 98u) << "4000 expired misses swept, 97 fresh ones and the new one kept";
}

// The real tables of this machine: our own listening sockets belong to us.
TEST(SystemOwnerTables, FindsThisProcessForItsOwnSockets) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto resolver = new_owner_process_resolver();
  auto tcp_owner = resolver->lookup({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  auto udp_owner = resolver->lookup({asio::ip::make_address("127.0.0.1"), udp.local_endpoint().port()});
  ASSERT_TRUE(tcp_owner.has_value());
  ASSERT_TRUE(udp_owner.has_value());
  EXPECT_EQ(tcp_owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(tcp_owner->name, "velt-client-tests");
  EXPECT_EQ(udp_owner->pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace velt::client
