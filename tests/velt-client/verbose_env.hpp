/*
 * The constructor saves the old value before changing it, so nested scopes must end in reverse
 * order.
 */
#pragma once
// Sets VELT_VERBOSE_ROUTES for one scope and restores it after.

#include <cstdlib>
#include <optional>
#include <string>

namespace velt::client {

class VerboseEnv {
 public:
  explicit VerboseEnv(const char* value) {
    // An unset variable leaves saved_ empty, which makes the destructor unset it again.
    if (const char* old = std::getenv("VELT_VERBOSE_ROUTES")) saved_ = old;
    if (value) setenv("VELT_VERBOSE_ROUTES", value, 1);
    else unsetenv("VELT_VERBOSE_ROUTES");
  }
  ~VerboseEnv() {
    if (saved_) setenv("VELT_VERBOSE_ROUTES", saved_->c_str(), 1);
    else unsetenv("VELT_VERBOSE_ROUTES");
  }
  VerboseEnv(const VerboseEnv&) = delete;
  VerboseEnv& operator=(const VerboseEnv&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace velt::client
