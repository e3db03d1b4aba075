#pragma once
// Test data written as hexadecimal digits.

#include <stdexcept>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"

namespace velt::testing {

// The bytes that `digits` spell; spaces between the digits are left out, so
// long vectors can be grouped for reading. Bad digits throw: the test data
// itself is wrong.
inline base::Bytes hex(std::string_view digits) {
  std::string clean;
  clean.reserve(digits.size());
  for (char c : digits) {
    if (c != ' ') clean.push_back(c);
  }
  auto bytes = base::from_hex(clean);
  if (!bytes) throw std::invalid_argument("test data is not hexadecimal: " + std::string(digits));
  return std::move(*bytes);
}

}  // namespace velt::testing
