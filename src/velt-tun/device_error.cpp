#include "velt/tun/device_error.hpp"

namespace velt::tun {

std::string DeviceError::display() const { return "wintun: " + std::string(text("error")); }

std::span<const base::ErrorVariant> DeviceError::variants() {
  static constexpr base::ErrorVariant kVariants[] = {
      {"LoadDriver", {}, {"error"}},
      {"OpenAdapter", {}, {"error"}},
      {"StartSession", {}, {"error"}},
      {"StartThread", {}, {"error"}},
  };
  return kVariants;
}

}  // namespace velt::tun
