/*
 * Implements wipe_bytes with OPENSSL_cleanse, keeping OpenSSL's header out of wiped.hpp.
 */
#include "lib/wiped.hpp"

#include <openssl/crypto.h>

namespace zarvi::control {

void wipe_bytes(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace zarvi::control
