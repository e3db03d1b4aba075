#include "velt/client/routing/owner_process.hpp"
#include "real_clock.hpp"

#include <array>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
  std::vector<std::optional<platform::SocketEnd>> remotes_asked;
  base::Result<std::optional<std::uint32_t>, OwnerTableError> find_owner(
      const asio::ip::address& address, std::uint16_t port, const std::optional<platform::SocketEnd>& remote) override {
    remotes_asked.push_back(remote);
    return OwnerTables::find_owner(address, port, remote);
  }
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
  base::ManualClock clock;
  CachingOwnerResolver resolver{tables, clock};
  void advance(std::chrono::milliseconds d) { clock.advance(d); }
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

TEST_F(ResolverFixture, PeersAreHandedOnAndKeepTheirOwnEntries) {
  tables->tcp = {{SocketProtocol::Tcp, asio::ip::make_address("127.0.0.1"), 40000, 77}};
  const auto peer_a = addr("127.0.0.1", 1080);
  const auto peer_b = addr("127.0.0.1", 1081);
  resolver.lookup(addr("127.0.0.1", 40000), peer_a);
  resolver.lookup(addr("127.0.0.1", 40000), peer_a);
  resolver.lookup(addr("127.0.0.1", 40000), peer_b);
  resolver.lookup(addr("127.0.0.1", 40000));
  ASSERT_EQ(tables->remotes_asked.size(), 3u) << "one read per distinct flow";
  EXPECT_EQ(tables->remotes_asked[0], (platform::SocketEnd{peer_a.address(), 1080}));
  EXPECT_EQ(tables->remotes_asked[1], (platform::SocketEnd{peer_b.address(), 1081}));
  EXPECT_EQ(tables->remotes_asked[2], std::nullopt);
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

// A full cache drops the entry that expires soonest; expired entries go
// first, all of them.
TEST_F(ResolverFixture, FullCacheDropsTheEntryThatExpiresSoonest) {
  for (unsigned short p = 1; p <= CachingOwnerResolver::kSweepAbove + 1; ++p) {
    resolver.lookup(addr("10.1.0.1", p), std::nullopt, std::chrono::seconds(5) + std::chrono::milliseconds(p));
  }
  EXPECT_EQ(resolver.cached_flows(), CachingOwnerResolver::kSweepAbove + 1);
  resolver.lookup(addr("10.3.0.1", 1));
  EXPECT_EQ(resolver.cached_flows(), CachingOwnerResolver::kSweepAbove + 1);
  EXPECT_FALSE(resolver.cached(addr("10.1.0.1", 1), std::nullopt)) << "the soonest to expire is dropped";
  EXPECT_TRUE(resolver.cached(addr("10.1.0.1", 2), std::nullopt));
  EXPECT_TRUE(resolver.cached(addr("10.3.0.1", 1), std::nullopt));

  advance(std::chrono::seconds(10));
  resolver.lookup(addr("10.3.0.1", 2));
  EXPECT_EQ(resolver.cached_flows(), 1u);
}

// The asker says how long a miss is kept; `cached` shows a fresh answer,
// owner or miss, without reading any table.
TEST_F(ResolverFixture, MissesAreKeptAsLongAsTheAskerSaysAndCachedAnswersCostNoRead) {
  const auto socket = addr("10.0.0.2", 5000);
  const auto peer = addr("203.0.113.5", 9000);
  EXPECT_FALSE(resolver.cached(socket, peer)) << "nothing asked yet";
  EXPECT_EQ(resolver.lookup(socket, peer, std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(tables->table_reads, 1);
  advance(std::chrono::milliseconds(999));
  auto miss = resolver.cached(socket, peer);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->owner, std::nullopt);
  EXPECT_FALSE(resolver.cached(socket, std::nullopt)) << "another flow of the socket has its own entry";
  EXPECT_EQ(resolver.lookup(socket, peer, std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(tables->table_reads, 1);
  advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(resolver.cached(socket, peer)) << "the miss has expired";

  tables->udp = {{SocketProtocol::Udp, asio::ip::make_address("10.0.0.2"), 5000, 9}};
  tables->names[9] = "App.exe";
  EXPECT_EQ(resolver.lookup(socket, peer, std::chrono::seconds(1)), (OwnerInfo{"app.exe", 9}));
  EXPECT_EQ(tables->table_reads, 2);
  auto hit = resolver.cached(socket, peer);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->owner, (OwnerInfo{"app.exe", 9}));
  EXPECT_EQ(tables->table_reads, 2);
}

// The real tables of this machine: our own listening sockets belong to us.
// The UDP lookup names a remote end, as a flow's lookup does: without one, a
// TCP connection of another process that happens to use the same local port
// number would be found first.
TEST(SystemOwnerTables, FindsThisProcessForItsOwnSockets) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A bound TCP socket that does not listen is in no table, but keeps other
  // programs' outgoing TCP connections (looked up first) off the UDP port.
  asio::ip::tcp::socket reserve(io);
  reserve.open(asio::ip::tcp::v4());
  reserve.bind({asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), reserve.local_endpoint().port()});
  auto resolver = new_owner_process_resolver(velt::testing::real_clock());
  auto tcp_owner = resolver->lookup({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  auto udp_owner = resolver->lookup({asio::ip::make_address("127.0.0.1"), udp.local_endpoint().port()},
                                    SocketAddress(asio::ip::make_address("127.0.0.2"), 5353));
  ASSERT_TRUE(tcp_owner.has_value());
  ASSERT_TRUE(udp_owner.has_value());
  EXPECT_EQ(tcp_owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(tcp_owner->name, "velt-client-tests");
  EXPECT_EQ(udp_owner->pid, static_cast<std::uint32_t>(::getpid()));
}

// A UDP socket whose port is also the port of a closed TCP connection still
// waiting out its close: that connection belongs to no process, so the
// lookup goes on to the UDP socket instead of answering "no process".
TEST(SystemOwnerTables, ClosedTcpConnectionOnTheSamePortDoesNotHideAUdpSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // Bound before it connects: its port then stays its own while it waits out
  // the close, so no other program's outgoing connection takes the port.
  client.open(asio::ip::tcp::v4());
  client.bind({asio::ip::make_address("127.0.0.1"), 0});
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served = acceptor.accept();
  const auto port = client.local_endpoint().port();
  client.close();  // the side closing first keeps the waiting state
  std::array<char, 1> byte{};
  asio::error_code ec;
  served.read_some(asio::buffer(byte), ec);
  ASSERT_EQ(ec, asio::error::eof);
  served.close();
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), port});
  auto owner =
      new_owner_process_resolver(velt::testing::real_clock())->lookup({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
}

// A connected TCP socket bound to 127.0.0.1:port (port 0: any), created by
// hand so that two sockets may share one local port.
int connect_from(std::uint16_t port, std::uint16_t to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sockaddr_in b = a;
  b.sin_port = htons(to);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Two connections from one local address and port to two listeners, one
// held by a child process and one by us: each is found by both its ends and
// gets its own owner, which matching the local end alone cannot give.
TEST(SystemOwnerTables, ConnectionsSharingALocalPortEachFindTheirOwner) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor to_child(io, {loopback, 0});
  asio::ip::tcp::acceptor to_us(io, {loopback, 0});
  const std::uint16_t child_target = to_child.local_endpoint().port();
  const std::uint16_t our_target = to_us.local_endpoint().port();

  const int ours = connect_from(0, our_target);
  ASSERT_GE(ours, 0);
  const std::uint16_t shared = local_port(ours);

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds only its own connection: an inherited copy of ours
    // would make it an owner of that one too.
    ::close(ours);
    ::close(ready[0]);
    ::close(hold[1]);
    const int fd = connect_from(shared, child_target);
    const char ok = fd >= 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);

  auto resolver = new_owner_process_resolver(velt::testing::real_clock());
  const SocketAddress key(loopback, shared);
  auto child_owner = resolver->lookup(key, SocketAddress(loopback, child_target));
  auto our_owner = resolver->lookup(key, SocketAddress(loopback, our_target));
  auto nobody = resolver->lookup(key, SocketAddress(loopback, 9));

  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ours);

  ASSERT_EQ(ok, 'y') << "the child could not share the local port";
  ASSERT_TRUE(child_owner.has_value());
  ASSERT_TRUE(our_owner.has_value());
  EXPECT_EQ(child_owner->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(our_owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(nobody, std::nullopt) << "no socket has that peer";
}

// A UDP socket that is not connected is found for any peer; one bound to
// the wildcard address is not found for a specific address.
TEST(SystemOwnerTables, UdpSocketsAreFoundByTheirExactLocalEnd) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket bound(io, {loopback, 0});
  asio::ip::udp::socket wildcard(io, {asio::ip::address_v4::any(), 0});
  auto resolver = new_owner_process_resolver(velt::testing::real_clock());
  const SocketAddress peer(asio::ip::make_address("127.0.0.2"), 5353);
  auto found = resolver->lookup({loopback, bound.local_endpoint().port()}, peer);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(resolver->lookup({loopback, wildcard.local_endpoint().port()}, peer), std::nullopt);
}

// Sockets opened one after another by one process: each new one is found,
// whichever way the index learns of it.
TEST(SystemOwnerTables, NewSocketsOfOneProcessAreEachFound) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor acceptor(io, {loopback, 0});
  auto resolver = new_owner_process_resolver(velt::testing::real_clock());
  for (int i = 0; i < 5; ++i) {
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const auto local = client.local_endpoint();
    auto owner = resolver->lookup({local.address(), local.port()}, SocketAddress(loopback, acceptor.local_endpoint().port()));
    ASSERT_TRUE(owner.has_value()) << i;
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid())) << i;
    EXPECT_EQ(owner->name, "velt-client-tests") << i;
  }
}

}  // namespace
}  // namespace velt::client
