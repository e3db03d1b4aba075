// Session protocol frames and their payloads: decoding never fails unsafely;
// a decoded frame encodes back to bytes that decode to the same frame.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "velt/veil/session_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::veil;
  const velt::base::ByteSpan input(data, size);
  if (auto frame = decode_frame(input)) {
    auto encoded = encode_frame(*frame);
    if (encoded) {
      auto again = decode_frame(velt::base::ByteSpan(*encoded));
      FUZZ_CHECK(again.ok());
      // The encoder writes its own lengths; everything else must survive.
      auto expected = *frame;
      expected.extension_length = again->extension_length;
      expected.payload_len = again->payload_len;
      FUZZ_CHECK(*again == expected);
    }
  }
  (void)decode_server_hello(input);
  (void)decode_session_ready(input);
  return 0;
}
