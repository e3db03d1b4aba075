/*
 * Pins how render_float writes doubles: whole numbers keep a `.0`, very small and very large
 * values appear without an exponent, and the sign of zero and infinity survives.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/value.hpp"

namespace velt::client {
namespace {

TEST(Renderings, FloatsAsTheReaderShowsThem) {
  const std::vector<std::pair<double, std::string>> rows = {
      {1.5, "1.5"},       {2000, "2000.0"}, {-0.0, "-0.0"},   {1e-7, "0.0000001"},
      {1e20, "100000000000000000000.0"},    {0.1, "0.1"},     {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [d, text] : rows) EXPECT_EQ(config::render_float(d), text);
  // The expected spelling is `NaN`, unlike the `nan` of TOML.
  EXPECT_EQ(config::render_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace velt::client
