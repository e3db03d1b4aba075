#pragma once
// The transport side of the split-DNS server: a UDP listener that survives
// its own errors and a TCP listener (one request per connection), each
// answering every request through answer_dns_query in a task of its own.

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

// Starts the UDP supervisor and, when there is a TCP listener, the TCP
// accept loop; both serve until the process ends. The UDP socket's executor
// must run one handler at a time (a strand): its receive loop and every
// reply sent from it run there.
void run_dns_server(std::shared_ptr<asio::ip::udp::socket> udp, std::optional<asio::ip::tcp::acceptor> tcp,
                    std::shared_ptr<const SplitDnsState> state);

// Runs serve_udp_dns again whenever it ends; after an error it first prints
// "velt-dns: UDP serve error ({}), restarting in 100 ms" and waits 100 ms.
asio::awaitable<void> run_udp_dns_supervisor(std::shared_ptr<asio::ip::udp::socket> socket,
                                             std::shared_ptr<const SplitDnsState> state);

// Receives datagrams and starts one dns_query_task for each, without waiting
// for the answers. A connection-reset error is ignored; any other receive
// error, a datagram over 1500 bytes included, ends the loop with it.
asio::awaitable<base::Result<void, base::IoError>> serve_udp_dns(std::shared_ptr<asio::ip::udp::socket> socket,
                                                                 std::shared_ptr<const SplitDnsState> state);

// Answers one datagram and sends the reply (if any) back to its source; a
// send error is dropped.
asio::awaitable<void> dns_query_task(base::Bytes request, asio::ip::udp::endpoint source,
                                     std::shared_ptr<const SplitDnsState> state,
                                     std::shared_ptr<asio::ip::udp::socket> socket);

// Accepts connections forever, one handle_tcp_dns_conn task each; an accept
// error ends DNS over TCP for good, silently.
asio::awaitable<void> serve_tcp_dns(asio::ip::tcp::acceptor listener, std::shared_ptr<const SplitDnsState> state);

// One request per connection: a two-byte length (1 to 8192) within 5 s, the
// request within another 5 s, then the length-prefixed reply (no time limit)
// and the close. Every failure just closes.
asio::awaitable<void> handle_tcp_dns_conn(asio::ip::tcp::socket stream, std::shared_ptr<const SplitDnsState> state);

}  // namespace velt::dns
