#pragma once
// The byte stream under the server's multiplexer: the TLS stream, with the
// transport-level fault switches applied on the way out (padding, frames
// split over several records, frames gathered into one write, a frame cut
// in half before the close) and on the way in (a reader that stops).
//
// Once the handshake is done the connection's records are normally carried
// on by the project's own record layer, with the keys libssl derived and the
// sequence numbers where libssl left them: records are opened where a
// socket read of several put them, and sealed straight into the buffer
// that goes out. Where that cannot be done safely (libssl or the engine
// still holds part of the input), libssl carries on as follows.
//
// Writes are sealed by libssl into a buffer of the transport's own (through a
// BIO that appends to it) and leave in one socket write per call, instead of one per record through the
// TLS stream's engine. Reads go the same way round the engine: libssl reads
// the socket itself (through a BIO that starts with what the engine had
// already taken from it), so records reach libssl with no copy in between.

#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>
#include <openssl/bio.h>

#include <velt/veil/record_layer.hpp>
#include <velt/veil/veil_mux.hpp>

#include "connection.hpp"
#include "peer_options.hpp"
#include "tls_acceptor.hpp"

namespace velt::peer {

// libssl's read side once the TLS stream's engine is out of the way: the
// bytes the engine had read from the socket but not passed on, then the
// socket itself.
struct SocketSource {
  int fd = -1;
  base::Bytes prefix;
  std::size_t prefix_at = 0;
  bool ended = false;  // the socket reported the end of the input
  int error = 0;       // errno of a failed read
};

class PeerTransport final : public veil::MuxTransport {
 public:
  PeerTransport(std::unique_ptr<TlsStream> stream, const FaultSwitches& faults,
                std::shared_ptr<LiveConnection> live);
  ~PeerTransport() override;

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override;
  asio::awaitable<std::error_code> write_all(base::ByteSpan data) override;
  // Frames written together are sealed and sent together (unless a fault
  // cuts frames apart itself).
  asio::awaitable<std::error_code> write_all_frames(std::span<const veil::FrameParts> frames) override;
  void close() override;

  // From now on nothing more is read (the slow-reader fault); the peer's
  // data piles up in the socket buffers.
  void stop_reading() { stalled_ = true; }
  // Whether the record layer carries on the connection instead of libssl.
  bool records_without_libssl() const { return records_ != nullptr; }

  // Padding bytes added to every frame under the padding fault.
  static constexpr std::size_t kPadding = 37;
  // Frames gathered into one write under the merge fault.
  static constexpr std::size_t kMergeCount = 3;
  static constexpr auto kMergeHold = std::chrono::milliseconds(5);

 private:
  // Whether a fault switch cuts the outgoing byte stream into frames.
  bool reframing() const;
  asio::awaitable<std::error_code> write_frame(base::ByteSpan frame);
  asio::awaitable<std::error_code> raw_write(base::ByteSpan data);
  // As raw_write of each pair's bytes in turn; the record layer starts a
  // record at each pair.
  asio::awaitable<std::error_code> raw_write(std::span<const veil::SealPair> pairs);
  // Seals the pairs into records and writes them to the socket in one go.
  asio::awaitable<std::error_code> seal_and_send(std::span<const veil::SealPair> pairs);
  asio::awaitable<void> flush_merged_later();
  // Opens records read straight from the socket (through source_).
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_direct(base::MutableByteSpan buf);
  // From construction on, when it is safe: libssl reads through source_
  // (or the record layer does, see below).
  void read_around_engine();
  // Hands the records over to the record layer, when libssl holds nothing
  // of the input and gave out its keys; false otherwise.
  bool carry_on_without_libssl();

  // What libssl wrote into sealed_ since the last send (declared before the
  // stream, so that it outlives the BIO that appends to it).
  base::Bytes sealing_;
  // What libssl reads from once the engine is out of the way (null while
  // reads still go through the engine); declared before the stream for the
  // same reason.
  std::unique_ptr<SocketSource> source_;
  std::unique_ptr<TlsStream> stream_;
  // The record layer, over source_ and the socket, once it carries on
  // (declared after both: it goes first).
  std::unique_ptr<veil::ShadeTlsStream> records_;
  BIO* sealed_ = nullptr;  // libssl's write BIO from construction on (owned by the SSL)
  base::Bytes out_;        // sealed records on their way to the socket
  FaultSwitches faults_;
  bool stalled_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool first_frame_ = true;
  base::Bytes pending_;  // bytes of a frame not yet complete
  base::Bytes joined_;   // frames written together, joined for one libssl seal
  base::Bytes merged_;   // frames held for one gathered write
  std::size_t merged_count_ = 0;
  bool flush_scheduled_ = false;
  asio::steady_timer stall_timer_;
  // Cleared on destruction, so the delayed flush never touches a dead transport.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<LiveConnection> live_;
};

}  // namespace velt::peer
