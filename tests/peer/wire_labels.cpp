/*
 * Exposes the veil library's label constants as one shared set of byte spans.
 */
#include "wire_labels.hpp"

#include <velt/veil/protocol_labels.hpp>

namespace velt::peer {

// Keep the initializers in field order: all three share a type, so a swap still compiles.
const WireLabels& wire_labels() {
  static const WireLabels labels{
      base::as_bytes(veil::kExporterLabel),
      base::as_bytes(veil::kExporterContext),
      base::as_bytes(veil::kRealityLabel),
  };
  return labels;
}

}  // namespace velt::peer
