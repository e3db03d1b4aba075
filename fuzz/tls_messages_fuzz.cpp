// What the upstream sends during the camouflaged TLS handshake: the record
// that should carry the ServerHello, the inner plaintext of encrypted
// handshake records and the Certificate body.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "shade_tls_messages.hpp"
#include "velt/veil/record_layer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::veil;
  if (size == 0) return 0;
  const velt::base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto hello = parse_server_hello_record(kContentHandshake, input);
      if (hello) {
        FUZZ_CHECK(hello->message.size() <= input.size());
        velt::base::Bytes message = hello->message;
        std::array<std::uint8_t, 32> ours{};
        (void)normalize_server_hello_session_id(message, ours);
        FUZZ_CHECK(message.size() == hello->message.size());
      }
      break;
    }
    case 1: {
      auto messages = split_encrypted_handshake_record(input);
      if (messages) {
        for (const auto& m : *messages) {
          // Every message lies inside the record it came from.
          FUZZ_CHECK(m.message.data() >= input.data());
          FUZZ_CHECK(m.message.data() + m.message.size() <= input.data() + input.size());
          FUZZ_CHECK(m.body.size() <= m.message.size());
        }
      }
      break;
    }
    default:
      (void)parse_certificate_body(input);
      break;
  }
  return 0;
}
