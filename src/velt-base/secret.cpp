/*
 * Wipes memory through OpenSSL's cleanse, which compilers do not optimise away.
 */
#include "velt/base/secret.hpp"

#include <openssl/crypto.h>

namespace velt::base {

void secure_zero(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace velt::base
