// Clearing of secrets that the compiler may not drop as a dead store: locals
// and static buffers that held secret-derived values are wiped with it
// before they go out of use.
#pragma once

#include <cstddef>
#include <cstring>

inline void gostWipe(void* bytes, std::size_t len) {
#if defined(__GNUC__) || defined(__clang__)
    std::memset(bytes, 0, len);
    // The barrier may read the zeros, so the stores must happen.
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
    // A call through a volatile pointer cannot be proven to be memset.
    static void* (*const volatile clear)(void*, int, std::size_t) = std::memset;
    clear(bytes, 0, len);
#endif
}

// Zeroes the stack below the caller's frame, where the routines it called
// kept their frames: what the compiler spilled there (the hot arithmetic
// keeps its limbs in registers and does not wipe them one call at a time)
// goes with it. Covers several times the deepest signing.
void gostWipeStackBelow();
