#pragma once
// The client half of the canonical session set-up for the peer's own tests:
// the ClientHello written and the server's frames read with the project's
// session codec.

#include <vector>

#include <gtest/gtest.h>

#include <velt/crypto/x25519.hpp>
#include <velt/veil/session_frame.hpp>
#include <velt/veil/transport_frame.hpp>
#include <velt/veil/transport_frame_read.hpp>
#include <velt/veil/twxp.hpp>
#include <velt/veil/veil_mux.hpp>

namespace velt::peer::testing {

// Everything the client reads back from one set-up.
struct SetupSeen {
  std::vector<veil::SessionFrame> frames;
  bool stream_ended = false;
  veil::MuxStream stream;  // the session stream, still open
};

// Reads transport frames off the stream's DATA events until `count` frames
// or the end of the stream.
inline asio::awaitable<SetupSeen> read_session_frames(veil::MuxStream& s, int count) {
  SetupSeen seen;
  base::Bytes pending;
  auto read_exact = [&](base::MutableByteSpan out) -> asio::awaitable<std::error_code> {
    while (pending.size() < out.size()) {
      auto item = co_await s.recv_for(std::chrono::seconds(5));
      if (item.status != base::ReceiveStatus::Item || item.item->kind != veil::MuxEvent::Kind::Data)
        co_return std::error_code(asio::error::eof);
      pending.insert(pending.end(), item.item->data.begin(), item.item->data.end());
    }
    std::copy_n(pending.begin(), out.size(), out.begin());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(out.size()));
    co_return std::error_code{};
  };
  for (int i = 0; i < count; ++i) {
    auto raw = co_await veil::read_transport_frame_with(read_exact);
    if (!raw.ok()) {
      seen.stream_ended = true;
      break;
    }
    auto frame = veil::decode_frame(*raw);
    EXPECT_TRUE(frame.ok()) << frame.error().display();
    if (!frame.ok()) break;
    seen.frames.push_back(std::move(*frame));
  }
  co_return seen;
}

// Opens the session stream, sends `hello` and reads the two answers (or
// what came before the stream ended). The stream stays open in `seen`.
inline asio::awaitable<SetupSeen> start_session(veil::MuxDispatcher& mux, const veil::ClientHelloPayload& hello) {
  SetupSeen seen;
  auto stream = co_await mux.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
  EXPECT_TRUE(stream.ok());
  if (!stream.ok()) co_return seen;
  veil::SessionFrame ch;
  ch.frame_type = veil::FrameType::ClientHello;
  ch.payload = *veil::encode_client_hello(hello);
  auto body = veil::encode_veil_record_body(*veil::encode_frame(std::move(ch)), {});
  EXPECT_TRUE((co_await stream->send(std::move(*body))).ok());
  seen = co_await read_session_frames(*stream, 2);
  seen.stream = std::move(*stream);
  co_return seen;
}

inline veil::ClientHelloPayload session_client_hello() {
  veil::ClientHelloPayload h;
  h.version_min = 1;
  h.version_max = 1;
  h.capability_digest = 0x1122334455667788;
  h.config_generation = 1;
  h.handshake_contribution = crypto::generate_x25519_keypair().public_key;
  return h;
}

}  // namespace velt::peer::testing
