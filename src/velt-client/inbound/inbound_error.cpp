#include "velt/client/inbound/inbound_error.hpp"

namespace velt::client {

std::string InboundError::display() const {
  switch (kind()) {
    case Kind::Client: return payload<base::IoError>()->display();
    case Kind::Request:
    case Kind::Association:
    case Kind::Datagram: return std::string(text("text"));
    case Kind::Codec: return payload<veil::TwxpError>()->display();
    case Kind::Open: return "open stream failed: " + payload<TunnelOpenError>()->display();
    case Kind::OpenUdp: return payload<TunnelOpenError>()->display();
    case Kind::Carry: return payload<EgressError>()->display();
    case Kind::Stream: return payload<veil::MuxError>()->display();
  }
  return {};
}

std::span<const base::ErrorVariant> InboundError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"Client"}, {"Request", {}, {"text"}}, {"Codec"}, {"Open"},
      {"OpenUdp"}, {"Carry"}, {"Stream"}, {"Association", {}, {"text"}}, {"Datagram", {}, {"text"}},
  };
  return kVariants;
}

}  // namespace velt::client
