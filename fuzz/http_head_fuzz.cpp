// HTTP proxy request heads from local clients.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velt/client/inbound/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto progress = scan_head(text);
  if (progress.state == HeadProgress::State::Complete) {
    FUZZ_CHECK(progress.head_len <= size);
    const auto head = text.substr(0, progress.head_len);
    const velt::base::ByteSpan leftover(data + progress.head_len, size - progress.head_len);
    if (auto request = parse_http_request(head, leftover)) {
      // What goes on to the target always ends with the client's leftover bytes.
      FUZZ_CHECK(request->forwarded.size() >= leftover.size());
    }
  }
  (void)parse_connect_target(text, 80);
  return 0;
}
