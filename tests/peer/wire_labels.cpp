#include "wire_labels.hpp"

namespace velt::peer {

const WireLabels& wire_labels() {
  static const WireLabels labels{
      base::as_bytes("velt test exporter label 29 b"),
      base::as_bytes("velt-ct"),
      base::as_bytes("velt reality label 21"),
  };
  return labels;
}

}  // namespace velt::peer
