// The factory that the callback build shares with the promise build, here
// making the callback build's cores.

#include <gtest/gtest.h>

#include "callback_page.h"
#include "core_checks.h"

namespace {

TEST(CallbackPluginFactoryTest, OneFactoryAndANewCoreForEveryInstanceWhateverItsMimeType) {
    qxtest::expectOneFactoryAndANewCoreForEveryMimeType(qxtest::callbackMimeType);
}

} // namespace
