#pragma once
// The substream relay: a multiplexed stream used as a plain byte stream.
// Bytes written into the pipe leave as DATA frames of at most 16384 bytes;
// the end of the pipe's input becomes one FIN; the stream's data is written
// into the pipe, its FIN (or end) shuts the pipe's sending side down, and a
// reset ends the relay. The relay finishes once both directions are done.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "velt/base/duplex_pipe.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::veil {

inline constexpr std::size_t kRelayChunk = 16384;

// The running relay task. Releasing the handle stops the relay, which then
// releases its pipe end and its stream (RST unless FIN was sent).
class MuxRelayHandle {
 public:
  MuxRelayHandle() = default;
  MuxRelayHandle(MuxRelayHandle&&) noexcept = default;
  MuxRelayHandle& operator=(MuxRelayHandle&& o) noexcept {
    if (this != &o) {
      stop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~MuxRelayHandle() { stop(); }

  void stop();
  // True once the relay task has finished.
  bool finished() const;

  struct State;

 private:
  friend class MuxStream;
  explicit MuxRelayHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct MuxStream::BytePipe {
  base::DuplexPipe pipe;   // the session side's end
  MuxRelayHandle relay;
};

// The relay task body: copies between `pipe` and `stream` until both
// directions are finished, or fails with an I/O error that nobody reads.
// Whatever the outcome, the pipe end is released first, then the stream.
asio::awaitable<base::Result<void, base::IoError>> relay_mux_substream(MuxStream stream, base::DuplexPipe pipe);

}  // namespace velt::veil
