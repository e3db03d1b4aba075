#pragma once
// What an authenticated connection runs: the server's multiplexer, with the
// capability exchange, heartbeat answers and the streams the client opens.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <velt/base/bytes.hpp>

#include "peer_options.hpp"
#include "tls_acceptor.hpp"

namespace velt::peer {

class TestUpstream;
class NativeUdpEndpoint;

// How a live connection is closed from outside (when the server stops).
// Whoever owns the stream sets `close`, and clears it when the stream goes;
// both happen on the connection's home scheduler, and so does the call.
struct LiveConnection {
  asio::any_io_executor home;
  std::function<void()> close;
};

// State shared by every connection of one server. Connections run on several
// threads, one home scheduler each, and the streams of one connection may be
// served on the schedulers in turn: the register of live connections and
// stream tasks is behind a lock, the options and the list of schedulers are
// read only once serving starts, and the UDP port keeps its own state safe.
struct ConnectionShared {
  const PeerOptions* options = nullptr;
  std::unique_ptr<NativeUdpEndpoint> udp;
  // The server's schedulers, in order; set before serving starts.
  std::vector<asio::any_io_executor> schedulers;

  // Where the `nth` stream (counted from 0) of the connection whose home is
  // scheduler `home` is served: the home, or with the options' spread_streams
  // the other schedulers in turn, passing over the homes of the other live
  // connections while some scheduler is none's home.
  std::size_t stream_scheduler(std::size_t home, std::uint64_t nth);

  // Counts scheduler `home` as a live connection's home while it lives.
  class HomeTicket {
   public:
    HomeTicket(ConnectionShared& shared, std::size_t home);
    HomeTicket(const HomeTicket&) = delete;
    HomeTicket& operator=(const HomeTicket&) = delete;
    ~HomeTicket();

   private:
    ConnectionShared& shared_;
    std::size_t home_;
  };

  // Registers a new connection under a fresh id; nothing once the server is
  // stopping (the connection then ends at once).
  std::optional<std::uint64_t> enter(std::shared_ptr<LiveConnection> live);
  void leave(std::uint64_t id);

  // One stream task counted as live from when its connection takes the
  // stream until the ticket goes (the task ends, or is dropped unstarted).
  class StreamTicket {
   public:
    explicit StreamTicket(ConnectionShared& shared) : shared_(&shared) {}
    StreamTicket(StreamTicket&& o) noexcept : shared_(std::exchange(o.shared_, nullptr)) {}
    StreamTicket& operator=(StreamTicket&&) = delete;
    ~StreamTicket();

   private:
    ConnectionShared* shared_;
  };
  StreamTicket stream_started();

  // From now on no connection enters; every live one is closed on its home.
  void close_all();
  // Waits until every connection and every stream task has left or
  // `deadline` passes; true when none is left.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable left_;
  std::map<std::uint64_t, std::shared_ptr<LiveConnection>> live_;
  std::uint64_t next_id_ = 0;
  std::size_t live_streams_ = 0;
  bool stopping_ = false;
  std::vector<std::size_t> home_counts_;  // live connections per scheduler
};

// The index of the server scheduler that runs the calling thread; nothing
// on any other thread. Set once by each scheduler's thread.
std::optional<std::size_t> current_scheduler();
void set_current_scheduler(std::size_t index);

// The capabilities the server announces.
inline constexpr std::uint16_t kServerMaxStreams = 64;
inline constexpr std::uint32_t kServerMaxInflight = 262144;
// Control messages sent at once under the control-flood fault.
inline constexpr int kControlFloodCount = 64;

// Serves one connection after its auth record was accepted, on its home
// scheduler (index `home` in `shared.schedulers`); returns when the
// connection ends, while its stream tasks may still be ending on theirs.
// `exporter` is the connection's 32-byte keying value.
asio::awaitable<void> serve_authenticated(TestUpstream& server, ConnectionShared& shared, std::size_t home,
                                          std::shared_ptr<LiveConnection> live, std::unique_ptr<TlsStream> stream,
                                          base::Bytes exporter);

// Starts what the server runs beside its connections: the native UDP port,
// bound on `address:port` and served on `ioc`; returns the bound port. Throws std::system_error
// when the port is taken.
std::uint16_t start_side_services(TestUpstream& server, asio::io_context& ioc, ConnectionShared& shared,
                                  const asio::ip::address& address, std::uint16_t port);
// Closes them; runs on the scheduler they were started on.
void stop_side_services(ConnectionShared& shared);

}  // namespace velt::peer
