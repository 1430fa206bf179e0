// Named mutexes of the session: owned by a thread, which may take them
// again, shared by the threads of a process and by processes, taken over
// when an owner dies, and kept in a folder of the user's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"
#include "win32_test_hooks.h"

namespace fs = std::filesystem;

namespace {

const wchar_t* const name = L"Local\\qx-test";

mode_t modeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A temporary folder as the session folder (XDG_RUNTIME_DIR) and another as
// the shared temporary folder; both removed afterwards.
class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_hooks::reset();
        char pattern[] = "/tmp/qx-mutex-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        runtime = root + "/run";
        shared = root + "/tmp";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        win32_hooks::setSharedTemporaryFolder(shared);
    }

    void TearDown() override {
        win32_hooks::reset();
        ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The user's folder in the shared temporary folder.
    std::string sessionFolder() const { return shared + "/quellix-session-" + std::to_string(::geteuid()); }

    std::string root;
    std::string runtime;
    std::string shared;
};

TEST_F(MutexTest, TheOwningThreadTakesItAgainAndOnlyTheOwnerReleasesIt) {
    HANDLE first = CreateMutexW(nullptr, FALSE, name);
    HANDLE second = CreateMutexW(nullptr, FALSE, name); // the same mutex
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_OBJECT_0));

    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    std::thread([&] {
        otherWait = WaitForSingleObject(first, 0);
        otherRelease = ReleaseMutex(first);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

    // One release per wait; then it is free.
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread([&] {
        otherWait = WaitForSingleObject(first, 0);
        ReleaseMutex(first);
    }).join();
    EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(win32_hooks::openHandles(), 0u);
}

TEST_F(MutexTest, ThreadsOfOneProcessTakeTurns) {
    // Each thread with a handle of its own, or all on one: an unguarded
    // counter counts every increment only when they never overlap.
    HANDLE common = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(common, nullptr);
    for (bool ownHandles : {true, false}) {
        SCOPED_TRACE(ownHandles ? "a handle each" : "one handle");
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                HANDLE mutex = ownHandles ? CreateMutexW(nullptr, FALSE, name) : common;
                for (int i = 0; i < 200; ++i) {
                    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
                    const long seen = counter;
                    std::this_thread::yield();
                    counter = seen + 1;
                    ASSERT_TRUE(ReleaseMutex(mutex));
                }
                if (ownHandles)
                    CloseHandle(mutex);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(counter, 800);
    }
    CloseHandle(common);
}

TEST_F(MutexTest, AnotherProcessWaitsAndTheMutexOfAKilledOwnerIsTakenOver) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
        const bool owned = mutex != nullptr && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
        const char byte = owned ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1 || !owned)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');

    unsigned contended = 0;
    win32_hooks::onMutexContended([&] { ++contended; });
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(mutex, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(contended, 2u);

    ::kill(owner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Released in order, it is no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(contended, 2u);
    CloseHandle(mutex);
}

TEST_F(MutexTest, TheLockFileLivesInAFolderOnlyTheUserMayEnter) {
    const std::string fallback = sessionFolder() + "/qx-test.lock";
    const std::string elsewhere = root + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string lockFile; // empty: refused
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR", [] {}, runtime + "/qx-test.lock"},
        {"no XDG_RUNTIME_DIR", [] { ::unsetenv("XDG_RUNTIME_DIR"); }, fallback},
        {"a relative XDG_RUNTIME_DIR", [] { ::setenv("XDG_RUNTIME_DIR", "run", 1); }, fallback},
        {"an XDG_RUNTIME_DIR others may enter",
         [this] { ::chmod(runtime.c_str(), 0755); }, fallback},
        {"a link in the user's folder's place",
         [&] {
             ::unsetenv("XDG_RUNTIME_DIR");
             ASSERT_EQ(::symlink(elsewhere.c_str(), sessionFolder().c_str()), 0);
         },
         ""},
        {"a folder others may enter in its place",
         [&] {
             ::unsetenv("XDG_RUNTIME_DIR");
             ASSERT_EQ(::mkdir(sessionFolder().c_str(), 0777), 0);
             ::chmod(sessionFolder().c_str(), 0777);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::chmod(runtime.c_str(), 0700);
        std::error_code ignored;
        fs::remove_all(sessionFolder(), ignored);
        fs::remove(runtime + "/qx-test.lock", ignored);
        c.prepare();

        HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
        if (c.lockFile.empty()) {
            EXPECT_EQ(mutex, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_TRUE(fs::is_empty(elsewhere));
            continue;
        }
        ASSERT_NE(mutex, nullptr);
        EXPECT_TRUE(S_ISREG(modeOf(c.lockFile)));
        EXPECT_EQ(modeOf(c.lockFile) & 0777, 0600u);
        if (c.lockFile == fallback) {
            EXPECT_EQ(modeOf(sessionFolder()), S_IFDIR | 0700u);
        }
        EXPECT_TRUE(CloseHandle(mutex));
    }
}

TEST_F(MutexTest, OnlyNamedMutexesNotOwnedAtCreationAreMade) {
    struct Case {
        const wchar_t* name;
        BOOL initialOwner;
        DWORD error;
    };
    const Case cases[] = {
        {nullptr, FALSE, ERROR_INVALID_PARAMETER}, {name, TRUE, ERROR_INVALID_PARAMETER},
        {L"Local\\", FALSE, ERROR_INVALID_NAME},   {L"Local\\..", FALSE, ERROR_INVALID_NAME},
        {L"Local\\a/b", FALSE, ERROR_INVALID_NAME}, {L"Global\\x", FALSE, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateMutexW(nullptr, c.initialOwner, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(fs::is_empty(runtime));
    // A name without the prefix is in the session too.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"qx-test");
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(fs::exists(runtime + "/qx-test.lock"));
    CloseHandle(mutex);

    win32_hooks::failCall("CreateMutexW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(win32_hooks::openHandles(), 0u);
}

} // namespace
