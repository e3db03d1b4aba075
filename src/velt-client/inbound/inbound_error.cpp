/*
 * Turns an InboundError into the text the gate reports when a connection ends: the kind selects
 * either the wrapped error's own display or the stored text.
 */
#include "velt/client/inbound/inbound_error.hpp"

#include "velt/base/error_fields.hpp"

namespace velt::client {

namespace {

// Rows stand in the order of InboundErrorKind; keep both in step.
constexpr base::ErrorVariant kInboundErrorVariants[] = {
    {"Client"},
    {"Request", {}, {"text"}},
    {"Codec"},
    {"Open"},
    {"OpenUdp"},
    {"Carry"},
    {"Stream"},
    {"Association", {}, {"text"}},
    {"Datagram", {}, {"text"}},
};
constexpr base::FieldTable<InboundError::Kind> kInboundFields{kInboundErrorVariants};

}  // namespace

std::string InboundError::display() const {
  switch (kind()) {
    case Kind::Client: return payload<base::IoError>()->display();
    case Kind::Request:
    case Kind::Association:
    case Kind::Datagram:
      // An empty text gives an empty display, and the gate then prints no connection-end line.
      return std::string(text(kInboundFields.text({Kind::Request, Kind::Association, Kind::Datagram}, "text")));
    case Kind::Codec: return payload<veil::TwxpError>()->display();
    // Open and OpenUdp both hold a TunnelOpenError, so only the kind decides whether this prefix
    // appears.
    case Kind::Open: return "open stream failed: " + payload<TunnelOpenError>()->display();
    case Kind::OpenUdp: return payload<TunnelOpenError>()->display();
    case Kind::Carry: return payload<EgressError>()->display();
    case Kind::Stream: return payload<veil::MuxError>()->display();
  }
  return {};
}

std::span<const base::ErrorVariant> InboundError::variants() { return kInboundErrorVariants; }

}  // namespace velt::client
