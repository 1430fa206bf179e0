// The factory as the kit uses it: one per process, a new core per instance,
// and a process-wide end that frees the token access and never throws.

#include <gtest/gtest.h>

#include "core_checks.h"
#include "pkcs11.h"
#include "plugin_dir.h"
#include "plugin_factory.h"
#include "quellix.h"

namespace {

using quellix_plugin::quellix;

TEST(PluginFactoryTest, OneFactoryAndANewCoreForEveryInstanceWhateverItsMimeType) {
    qxtest::expectOneFactoryAndANewCoreForEveryMimeType("application/x-quellix2");
}

TEST(PluginFactoryTest, TearDownWithoutTokenAccessDoesNothing) {
    pluginFactoryInstance()->globalTearDown();
    pluginFactoryInstance()->globalTearDown();
}

TEST(PluginFactoryTest, TearDownFinalisesTheModuleAndAFailingFinalizeStaysInside) {
    qxtest::PluginDir dir;
    ::quellix::Pkcs11* access = ::quellix::Pkcs11::instance(boost::filesystem::path(dir.directory()).wstring());
    ASSERT_TRUE(dir.token().initialized());

    dir.token().failCall("C_Finalize", 1, CKR_DEVICE_ERROR);
    EXPECT_NO_THROW(pluginFactoryInstance()->globalTearDown());
    // The access object stays, usable, and the next end finalises it.
    EXPECT_EQ(::quellix::Pkcs11::instance(L"ignored"), access);
    EXPECT_TRUE(access->isTokenPresent());

    pluginFactoryInstance()->globalTearDown();
    EXPECT_FALSE(dir.token().initialized());
}

} // namespace
