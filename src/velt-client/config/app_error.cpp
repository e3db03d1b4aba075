/*
 * Gives a message error's debug form by quoting its text.
 */
#include "velt/client/config/app_error.hpp"

#include "velt/base/debug_form.hpp"

namespace velt::client {

std::string MessageError::debug() const { return base::quoted(text); }

}  // namespace velt::client
