#pragma once
// The protocol's fixed byte strings that client and server share.

#include <string_view>

#include <velt/base/bytes.hpp>

namespace velt::peer {

struct WireLabels {
  base::ByteSpan exporter_label;    // 29 bytes
  base::ByteSpan exporter_context;  // 7 bytes
  base::ByteSpan reality_label;     // 21 bytes
};

const WireLabels& wire_labels();

}  // namespace velt::peer
