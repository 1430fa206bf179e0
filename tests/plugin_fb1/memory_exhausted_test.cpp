// Memory running out on the host thread while a method makes its job (the
// copies of its arguments) is a failure without a code like any other: the
// method answers -53 and calls no callback. The program's operator new is
// replaced here so that a test can make it fail on its own thread.

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "direct_scripting_object.h"

namespace {

thread_local bool allocationsFail = false;

// While it lives, every operator new of this thread throws std::bad_alloc.
class AllocationsFail {
public:
    AllocationsFail() { allocationsFail = true; }
    ~AllocationsFail() { allocationsFail = false; }
    AllocationsFail(const AllocationsFail&) = delete;
    AllocationsFail& operator=(const AllocationsFail&) = delete;
};

} // namespace

void* operator new(std::size_t size) {
    if (allocationsFail) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

namespace {

using qxtest::json;
using quellix_plugin::quellixAPI;

class MemoryExhaustedTest : public qxtest::DirectScriptingObject {};

TEST_F(MemoryExhaustedTest, WhileAMethodMakesItsJobItAnswersMinus53WithOrWithoutCallbacks) {
    ASSERT_NE(api, nullptr);
    const std::string name(40, 'n'); // too long to be copied without the heap
    const quellixAPI::Callback success(page.pageFunction(qxtest::onSuccess));
    const quellixAPI::Callback error(page.pageFunction(qxtest::onError));
    for (const bool withCallbacks : {false, true}) {
        FB::variant answer;
        {
            const AllocationsFail failing;
            answer = withCallbacks ? api->lynSign(name, name, quellix_plugin::PagePin(), success, error)
                                   : api->lynSign(name, name, quellix_plugin::PagePin(), {}, {});
        }
        EXPECT_EQ(json(answer), "-53") << (withCallbacks ? "with callbacks" : "without");
    }
    EXPECT_TRUE(page.runTasks().empty());
    EXPECT_EQ(dir.token().callCount("C_OpenSession"), 0UL);
}

} // namespace
