/*
 * Checks module loading on Linux through the Windows calls: LoadLibraryW opens a shared object,
 * GetProcAddress finds its symbols, a missing file and a file that is no module give different
 * Windows errors, an injected failure hits only the chosen call while every call is counted, and
 * last-error is kept per thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "win32.h"
#include "win32_test_hooks.h"

namespace {

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { win32_hooks::reset(); }
};

TEST_F(ModuleTest, LoadsLooksUpAndFreesAModule) {
    HMODULE module = LoadLibraryW(L"libm.so.6");
    ASSERT_NE(module, nullptr);
    // Goes through a plain function pointer type to turn the returned address into the real
    // signature of cos.
    auto cosine = reinterpret_cast<double (*)(double)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "cos")));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    // Cleared first, so the check below shows GetProcAddress set the error itself.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module, "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, MissingOrUnloadableModuleFails) {
    EXPECT_EQ(LoadLibraryW(L"/nonexistent/qx.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A file that is there but is no module.
    EXPECT_EQ(LoadLibraryW(L"/etc/hostname"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST_F(ModuleTest, HookMakesTheNthCallFail) {
    // Only the second call fails; the first and third load, and the count of three includes the
    // failed one.
    win32_hooks::failCall("LoadLibraryW", ERROR_ACCESS_DENIED, 2);
    HMODULE first = LoadLibraryW(L"libm.so.6");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(LoadLibraryW(L"libm.so.6"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HMODULE third = LoadLibraryW(L"libm.so.6");
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(win32_hooks::callCount("LoadLibraryW"), 3u);
    FreeLibrary(first);
    FreeLibrary(third);
}

TEST_F(ModuleTest, LastErrorBelongsToTheThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    // A new thread starts with ERROR_SUCCESS, whatever this thread set.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

} // namespace
