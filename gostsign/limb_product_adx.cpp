#include "limb_product_adx.h"

#ifdef GOST_ADX_PRODUCT

#include <cpuid.h>

bool gostCpuHasMulxAdx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    constexpr unsigned kBmi2 = 1u << 8;
    constexpr unsigned kAdx = 1u << 19;
    return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
}

// Read before main too: until it is set, the portable product serves.
const bool gostUseAdxProduct = gostCpuHasMulxAdx();

#endif
