// TWXP requests, datagrams and control messages: decoding never fails
// unsafely, and whatever decodes encodes back to a message that decodes to
// the same value.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "velt/veil/twxp.hpp"

namespace {

template <typename Decode, typename Encode>
void round_trip(velt::base::ByteSpan input, Decode decode, Encode encode) {
  auto decoded = decode(input);
  if (!decoded) return;
  auto encoded = encode(*decoded);
  FUZZ_CHECK(encoded.ok());
  auto again = decode(velt::base::ByteSpan(*encoded));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::veil;
  if (size == 0) return 0;
  // The first byte picks the message kind, so one corpus covers all three.
  const velt::base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip(input, decode_twxp_request, encode_twxp_request);
      break;
    case 1:
      round_trip(input, decode_twxp_datagram, encode_twxp_datagram);
      break;
    default:
      round_trip(input, decode_twxp_control, encode_twxp_control);
      break;
  }
  return 0;
}
