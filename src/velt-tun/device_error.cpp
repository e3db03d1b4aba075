/*
 * Renders a device error as its text behind a fixed prefix and lists the error's variants, both
 * from one table. Each of the four kinds has a single field, error, so one lookup serves them all.
 */
#include "velt/tun/device_error.hpp"

#include "velt/base/error_fields.hpp"

namespace velt::tun {

namespace {

constexpr base::ErrorVariant kDeviceErrorVariants[] = {
    {"LoadDriver", {}, {"error"}},
    {"OpenAdapter", {}, {"error"}},
    {"StartSession", {}, {"error"}},
    {"StartThread", {}, {"error"}},
};
constexpr base::FieldTable<DeviceError::Kind> kDeviceFields{kDeviceErrorVariants};

}  // namespace

std::string DeviceError::display() const {
  return "wintun: " + std::string(text(kDeviceFields.text(
                          {Kind::LoadDriver, Kind::OpenAdapter, Kind::StartSession, Kind::StartThread}, "error")));
}

std::span<const base::ErrorVariant> DeviceError::variants() { return kDeviceErrorVariants; }

}  // namespace velt::tun
