// Little-endian word loads and stores over byte arrays: the signer's numbers
// are stored least significant byte first whatever the host's order.
#pragma once

#include <cstdint>
#include <cstring>

namespace gostword {

template <typename Word>
inline Word fromLittleEndian(Word w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof(Word) == 8) {
        return __builtin_bswap64(w);
    } else {
        return __builtin_bswap32(w);
    }
#else
    return w;
#endif
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return fromLittleEndian(w);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
    w = fromLittleEndian(w);
    std::memcpy(p, &w, 4);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return fromLittleEndian(w);
}

inline void store64(std::uint8_t* p, std::uint64_t w) {
    w = fromLittleEndian(w);
    std::memcpy(p, &w, 8);
}

} // namespace gostword
