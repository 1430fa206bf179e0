#pragma once

// The signing entry's fixture: signs through lyxSignHash with the test
// hooks of the random source reset around each test. The POSIX stand-in
// provides the hooks here, a layer around the CryptoAPI on Windows.

#include "signer.h"
#include "signer_forms.h"
#include "gost_param_sets.h"
#include "win32_test_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace gosttest {

class SignerTest : public ::testing::Test {
protected:
    void SetUp() override { win32_hooks::reset(); }
    void TearDown() override { win32_hooks::reset(); }

    // Signs with the entry; sig starts as 64 bytes of 0xEE.
    static int sign(const qxtest::Bytes& key, const qxtest::Bytes& hash, const char* oid,
                    qxtest::Bytes& sig) {
        const qxtest::Bytes der = qxtest::gostParamSetDer(oid);
        sig.assign(64, 0xEE);
        std::uint32_t sigLen = 64;
        return lyxSignHash(key.data(), 32, hash.data(), 32, sig.data(), &sigLen, der.data(), 9);
    }

    static void queueNonce(const qxtest::Bytes& k) { win32_hooks::queueRandomBytes(k); }
};

} // namespace gosttest
