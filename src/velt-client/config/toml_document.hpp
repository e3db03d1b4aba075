#pragma once
// Parses a TOML document into the configuration value tree. Table entries
// come out in ascending byte order of their keys; every value and key carries
// its byte range in the text (a leading byte-order mark and CRLF line ends
// included in the count).

#include <string_view>

#include "record_reader.hpp"
#include "value.hpp"

namespace velt::client::config {

// A syntax error (a key written twice in one table included) comes back as a
// ReadError with an empty key path and the byte range of the fault.
ReadResult<Value> parse_toml_document(std::string_view text);

}  // namespace velt::client::config
