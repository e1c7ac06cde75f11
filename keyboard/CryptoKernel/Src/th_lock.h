// Process-wide use count of the crypto kernel.
//
// The cryptographic library sets itself up on first use and is thread-safe on
// its own; other parts of the process use it too, so the kernel never tears it
// down. The count only records how many users the kernel has.
#pragma once

#include <cstdint>

// Makes sure the library's algorithms are loaded and counts one user up; 1.
int32_t CryptoKernelAddRef();
// Counts one user down (never below 0); the library stays set up; 1.
int32_t CryptoKernelRelease();
// The current number of users.
int32_t CryptoKernelRefCount();
