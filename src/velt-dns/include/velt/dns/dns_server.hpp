#pragma once
// The transport side of the split-DNS server: a UDP listener that survives
// its own errors and a TCP listener (one request per connection), each
// answering every request as answer_dns_query does.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/dns/split_dns.hpp"

namespace velt::dns {

inline constexpr std::size_t kUdpReceiveBufferLen = 1500;
inline constexpr auto kUdpRestartPause = std::chrono::milliseconds(100);
inline constexpr auto kTcpReadLimit = std::chrono::seconds(5);
inline constexpr std::size_t kMaxTcpRequestLen = 8192;
// Most datagrams the UDP loop takes per wake-up before it lets the other
// work of its thread run.
inline constexpr std::size_t kUdpDrainBatch = 64;

// Starts the UDP supervisor and, when there is a TCP listener, the TCP
// accept loop; both serve until the process ends. The UDP socket's executor
// must run one handler at a time (a strand): its receive loop, every reply
// sent from it and the upstream lookups' tasks run there.
void run_dns_server(std::shared_ptr<asio::ip::udp::socket> udp, std::optional<asio::ip::tcp::acceptor> tcp,
                    std::shared_ptr<const SplitDnsState> state);

// Runs serve_udp_dns again whenever it ends; after an error it first prints
// "velt-dns: UDP serve error ({}), restarting in 100 ms" and waits 100 ms.
asio::awaitable<void> run_udp_dns_supervisor(std::shared_ptr<asio::ip::udp::socket> socket,
                                             std::shared_ptr<const SplitDnsState> state);

// Receives datagrams, each wake-up taking up to kUdpDrainBatch of those
// already queued. A request answered from the rules and the fake-IP pool
// alone is answered from the loop itself; one that waits for an upstream
// lookup gets a task of its own, so the loop never waits for it. A
// connection-reset error is ignored; any other receive error, a datagram
// over 1500 bytes included, ends the loop with it. Leaves the socket in
// non-blocking mode.
asio::awaitable<base::Result<void, base::IoError>> serve_udp_dns(std::shared_ptr<asio::ip::udp::socket> socket,
                                                                 std::shared_ptr<const SplitDnsState> state);

// Accepts connections forever, one handle_tcp_dns_conn task each. A
// transient accept error (such as running out of descriptors) is warned
// about and the accept tried again after 100 ms on the state's clock; any
// other accept error ends DNS over TCP with "velt-dns: TCP accept failed
// ({}); DNS over TCP stopped".
asio::awaitable<void> serve_tcp_dns(asio::ip::tcp::acceptor listener, std::shared_ptr<const SplitDnsState> state);

// One request per connection: a two-byte length (1 to 8192) within 5 s, the
// request within another 5 s, then the length-prefixed reply (no time limit)
// and the close. Every failure just closes.
asio::awaitable<void> handle_tcp_dns_conn(asio::ip::tcp::socket stream, std::shared_ptr<const SplitDnsState> state);

}  // namespace velt::dns
