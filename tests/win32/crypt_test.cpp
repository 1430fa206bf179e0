/*
 * Checks the crypt calls: a verify-only context from the enhanced RSA provider gives random bytes,
 * queued test bytes take the place of the system source one buffer per call, unsupported provider
 * types, provider names and keysets fail with matching NTE errors, and the hooks can fail one call
 * or every call from the Nth on. SetUp clears counters, queues and injected failures before each
 * test. acquire() is the common way to get a context.
 */
#include <gtest/gtest.h>

#include <vector>

#include "win32.h"
#include "win32_test_hooks.h"

namespace {

class CryptTest : public ::testing::Test {
protected:
    void SetUp() override { win32_hooks::reset(); }

    // Uses EXPECT rather than ASSERT so the helper can return a value; on failure it returns 0,
    // and later calls on that handle fail in turn.
    static HCRYPTPROV acquire() {
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
        return provider;
    }
};

TEST_F(CryptTest, VerifyContextGivesRandomBytesAndIsCounted) {
    HCRYPTPROV provider = acquire();
    std::vector<BYTE> a(32, 0), b(32, 0);
    ASSERT_TRUE(CryptGenRandom(provider, 32, a.data()));
    ASSERT_TRUE(CryptGenRandom(provider, 32, b.data()));
    // Two different draws and a buffer no longer all zero show the bytes were written, not left as
    // they were filled.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<BYTE>(32, 0));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    // Exactly one acquire and one release, since SetUp reset both counters.
    EXPECT_EQ(win32_hooks::acquiredContexts(), 1u);
    EXPECT_EQ(win32_hooks::releasedContexts(), 1u);

    // A released context is gone.
    EXPECT_FALSE(CryptGenRandom(provider, 32, a.data()));
    // The released handle value is stale, so both the draw and a second release fail.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
}

TEST_F(CryptTest, QueuedBytesComeFirstOnePerCall) {
    win32_hooks::queueRandomBytes(std::vector<BYTE>(32, 0xAB));
    // Each queued vector serves one CryptGenRandom call, in queue order; this one holds only 3 of
    // the 32 bytes asked for, so only those three are checked.
    win32_hooks::queueRandomBytes({1, 2, 3}); // topped up from the system source
    HCRYPTPROV provider = acquire();
    std::vector<BYTE> out(32);
    ASSERT_TRUE(CryptGenRandom(provider, 32, out.data()));
    EXPECT_EQ(out, std::vector<BYTE>(32, 0xAB));
    ASSERT_TRUE(CryptGenRandom(provider, 32, out.data()));
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 3), (std::vector<BYTE>{1, 2, 3}));
    CryptReleaseContext(provider, 0);
}

TEST_F(CryptTest, UnsupportedRequestsFail) {
    HCRYPTPROV provider = 0;
    // A provider type other than PROV_RSA_FULL is refused.
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, 24, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, L"Some Other Provider", PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
    // A named key container without CRYPT_VERIFYCONTEXT is refused.
    EXPECT_FALSE(CryptAcquireContextW(&provider, L"keys", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    // Failed acquires are not counted.
    EXPECT_EQ(win32_hooks::acquiredContexts(), 0u);
}

TEST_F(CryptTest, InjectedFailures) {
    win32_hooks::failCall("CryptAcquireContextW", static_cast<DWORD>(NTE_FAIL));
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));

    win32_hooks::failCall("CryptGenRandom", static_cast<DWORD>(NTE_FAIL));
    provider = acquire();
    BYTE out[32];
    EXPECT_FALSE(CryptGenRandom(provider, 32, out));
    // The injected failure hits one call only: the next draw succeeds, just as acquire() at the
    // line above succeeded after the failed acquire.
    EXPECT_TRUE(CryptGenRandom(provider, 32, out));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

TEST_F(CryptTest, FailureForEveryCallFromTheNthOn) {
    // From the second call on, every call fails until reset() clears the rule, which leaves the
    // open provider usable.
    win32_hooks::failCall("CryptGenRandom", static_cast<DWORD>(NTE_FAIL), 2, 0);
    HCRYPTPROV provider = acquire();
    BYTE out[8];
    EXPECT_TRUE(CryptGenRandom(provider, 8, out));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(CryptGenRandom(provider, 8, out));
    win32_hooks::reset();
    EXPECT_TRUE(CryptGenRandom(provider, 8, out));
    CryptReleaseContext(provider, 0);
}

} // namespace
