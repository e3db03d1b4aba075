// Transport frame headers and multiplexer frames received from the upstream;
// a multiplexer frame that decodes is rebuilt by the encoder byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "velt/base/bytes.hpp"
#include "velt/veil/transport_frame.hpp"
#include "velt/veil/veil_mux_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::veil;
  if (size >= kTransportHeaderLen) {
    std::uint8_t header[kTransportHeaderLen];
    std::memcpy(header, data, kTransportHeaderLen);
    auto parsed = parse_transport_header(header);
    if (parsed) FUZZ_CHECK(parsed->total() <= 65535);
  }

  const velt::base::ByteSpan frame(data, size);
  auto decoded = decode_mux_frame_header(frame);
  if (decoded) {
    FUZZ_CHECK(std::size_t{9} + decoded->payload_len == size);
    velt::base::Bytes rebuilt;
    if (append_mux_transport_frame(rebuilt, decoded->stream_id, decoded->flags, frame.subspan(9))) {
      // The transport frame is a 4-byte header followed by the frame itself.
      FUZZ_CHECK(rebuilt.size() == kTransportHeaderLen + size);
      FUZZ_CHECK(std::memcmp(rebuilt.data() + kTransportHeaderLen, data, size) == 0);
    }
  }
  return 0;
}
