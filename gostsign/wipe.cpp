#include "wipe.h"

namespace {

constexpr std::size_t kStackWipeBytes = 16 * 1024;

}  // namespace

// Not inlined: its frame must lie below the caller's, where the callees were.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
void gostWipeStackBelow() {
    unsigned char region[kStackWipeBytes];
    gostWipe(region, sizeof region);
}
