// What the upstream sends during the camouflaged TLS handshake: the record
// that should carry the ServerHello, the inner plaintext of encrypted
// handshake records read message by message, and the Certificate body.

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
      // The inner plaintext of one decrypted record, read message by message
      // as the handshake does.
      auto content = encrypted_handshake_content(input);
      if (!content) break;
      FUZZ_CHECK(content->data() == input.data() && content->size() < input.size());
      velt::base::ByteReader r(*content);
      while (!r.empty()) {
        const std::size_t before = r.remaining();
        auto m = read_encrypted_handshake_message(r);
        if (!m) break;
        // Every message lies inside the record it came from, and reading consumes it.
        FUZZ_CHECK(m->message.data() >= content->data());
        FUZZ_CHECK(m->message.data() + m->message.size() <= content->data() + content->size());
        FUZZ_CHECK(m->body.size() <= m->message.size());
        FUZZ_CHECK(r.remaining() + m->message.size() == before);
      }
      break;
    }
    default:
      (void)parse_certificate_body(input);
      break;
  }
  return 0;
}
