#pragma once
// DeviceError: why the adapter could not be opened: the packet driver did
// not load, the adapter could be neither opened nor created, its session did
// not start, or one of its two threads could not be started. Each carries the
// driver's or the system's own text; the display is that text after
// "wintun: ".

#include <cstdint>
#include <span>
#include <string>

#include "velt/base/error_family.hpp"

namespace velt::tun {

enum class DeviceErrorKind : std::uint8_t {
  LoadDriver,    // the packet driver could not be loaded
  OpenAdapter,   // the adapter could be neither opened nor created
  StartSession,  // the adapter's packet session did not start
  StartThread,   // the reader or the writer thread could not be started
};

class DeviceError : public base::ErrorFamily<DeviceError, DeviceErrorKind> {
 public:
  // The value a successful result holds in its unused error slot.
  DeviceError() : ErrorFamily(Kind::OpenAdapter, base::ErrorTexts{std::string()}) {}

  static DeviceError load_driver(std::string text) { return {Kind::LoadDriver, base::ErrorTexts{std::move(text)}}; }
  static DeviceError open_adapter(std::string text) { return {Kind::OpenAdapter, base::ErrorTexts{std::move(text)}}; }
  static DeviceError start_session(std::string text) {
    return {Kind::StartSession, base::ErrorTexts{std::move(text)}};
  }
  static DeviceError start_thread(std::string text) { return {Kind::StartThread, base::ErrorTexts{std::move(text)}}; }

  // "wintun: WintunOpenAdapter failed", ...
  std::string display() const;
  // `OpenAdapter { error: "WintunOpenAdapter failed" }`, ...
  static std::span<const base::ErrorVariant> variants();

 private:
  using ErrorFamily::ErrorFamily;
};

}  // namespace velt::tun
