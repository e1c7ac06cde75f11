/*
 * Keeps one process-wide count of the kernel's users and initialises libcrypto when a user arrives
 * at a count of zero; releasing lowers the count and leaves the library as it is.
 */
#include "keyboard/CryptoKernel/Src/th_lock.h"

#include <openssl/crypto.h>

#include <atomic>

#include "keyboard/Log/LogWriter.h"

namespace {
std::atomic<int32_t> g_kernelUsers{0};
}

int32_t CryptoKernelAddRef() {
  if (g_kernelUsers.load() == 0) {
    // Idempotent and thread-safe; loads the cipher and digest tables and error texts.
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1) {
      LogStepSuccess("CryptoKernelAddRef", "OPENSSL_init_crypto");
    } else {
      LogStepFailure("CryptoKernelAddRef", "OPENSSL_init_crypto", -1);
    }
  }
  ++g_kernelUsers;
  return 1;
}

int32_t CryptoKernelRelease() {
  int32_t users = g_kernelUsers.load();
  // A failed exchange reloads users, so racing releases can't push the count below 0.
  while (users > 0 && !g_kernelUsers.compare_exchange_weak(users, users - 1)) {
  }
  return 1;
}

int32_t CryptoKernelRefCount() { return g_kernelUsers.load(); }
