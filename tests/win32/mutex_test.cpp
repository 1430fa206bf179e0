// Named mutexes of the session: owned by a thread, which may take them
// again, shared by the threads of a process and by processes, taken over
// when an owner dies or its thread ends, and kept in a folder of the user's
// own that the environment does not choose.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
const DWORD waitAndRelease = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// The owner given to folders of another user where the test may give them.
const uid_t anotherUser = 65534;

HANDLE openMutex(DWORD access = waitAndRelease, const wchar_t* mutexName = name) {
    return CreateMutexExW(nullptr, mutexName, 0, access);
}

mode_t modeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

bool writeByte(int fd, char byte) { return ::write(fd, &byte, 1) == 1; }

// The next byte, or 0 when the pipe ends.
char readByte(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// A thread that takes the mutex, says 'y' (or 'n' when it cannot), and then
// does what it is told, one byte at a time, answering each with 'y' or 'n':
// 'r' releases the mutex, 'l' releases it a little later, 'c' closes its
// handle without releasing it; 'e' or the end of the commands ends the
// thread.
void ownMutex(int commands, int answers) {
    HANDLE mutex = openMutex();
    const bool owned = mutex != nullptr && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
    writeByte(answers, owned ? 'y' : 'n');
    for (char command; (command = readByte(commands)) != 0 && command != 'e';) {
        if (command == 'l') {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const BOOL done = command == 'c' ? CloseHandle(mutex) : ReleaseMutex(mutex);
        writeByte(answers, done ? 'y' : 'n');
    }
}

// An owning thread as above, in this process or in another one that lives
// on after the thread has ended, until it is killed. Made before this
// process opens the mutex: a forked child would share the lock file's open
// description, and with it the flock.
class Owner {
public:
    enum Where { inThisProcess, inAnotherProcess };

    explicit Owner(Where where) {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        if (where == inThisProcess) {
            thread_ = std::thread(ownMutex, commands_[0], answers_[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            std::thread(ownMutex, commands_[0], answers_[1]).join();
            writeByte(answers_[1], 'y'); // the thread has ended
            for (;;)
                ::pause();
        }
        if (pid_ < 0)
            ADD_FAILURE() << "cannot fork";
        // The child's ends: its answers end when it dies.
        for (int* fd : {&commands_[0], &answers_[1]}) {
            ::close(*fd);
            *fd = -1;
        }
    }

    ~Owner() {
        endThread();
        kill();
        for (int fd : {commands_[0], commands_[1], answers_[0], answers_[1]})
            ::close(fd);
    }

    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    // Whether the thread took the mutex.
    bool owns() { return readByte(answers_[0]) == 'y'; }

    // 'r', 'l' or 'c', and whether it was done; the answer may be read later.
    void send(char command) { writeByte(commands_[1], command); }
    bool done() { return readByte(answers_[0]) == 'y'; }
    bool tell(char command) {
        send(command);
        return done();
    }

    // Returns once the thread has ended.
    void endThread() {
        if (ended_)
            return;
        ended_ = true;
        writeByte(commands_[1], 'e');
        if (thread_.joinable()) {
            thread_.join();
        } else if (pid_ > 0) {
            EXPECT_EQ(readByte(answers_[0]), 'y');
        }
    }

    void kill() {
        ended_ = true;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    int commands_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    std::thread thread_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// Temporary folders as the runtime root (with the user's runtime folder in
// it) and as the shared temporary folder; removed afterwards, and the
// environment as it was.
class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_hooks::reset();
        char pattern[] = "/tmp/qx-mutex-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        shared = root + "/tmp";
        ASSERT_EQ(::mkdir((root + "/run").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
        win32_hooks::setRuntimeRoot(root + "/run");
        win32_hooks::setSharedTemporaryFolder(shared);
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR"))
            previousRuntime = previous;
    }

    void TearDown() override {
        win32_hooks::reset();
        restoreRuntimeVariable();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // XDG_RUNTIME_DIR as the test found it.
    void restoreRuntimeVariable() const {
        if (previousRuntime.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", previousRuntime.c_str(), 1);
    }
    // The user's runtime folder.
    std::string runtime() const { return root + "/run/" + std::to_string(::geteuid()); }
    // The user's folder in the shared temporary folder.
    std::string sessionFolder() const { return shared + "/quellix-session-" + std::to_string(::geteuid()); }

    std::string root;
    std::string shared;
    std::string previousRuntime;
};

TEST_F(MutexTest, TheOwningThreadTakesItAgainAndOnlyTheOwnerReleasesIt) {
    HANDLE first = openMutex();
    HANDLE second = openMutex(); // the same mutex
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
    HANDLE common = openMutex();
    ASSERT_NE(common, nullptr);
    for (bool ownHandles : {true, false}) {
        SCOPED_TRACE(ownHandles ? "a handle each" : "one handle");
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                HANDLE mutex = ownHandles ? openMutex() : common;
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
    Owner owner(Owner::inAnotherProcess);
    ASSERT_TRUE(owner.owns());

    unsigned contended = 0;
    win32_hooks::onMutexContended([&] { ++contended; });
    HANDLE mutex = openMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(mutex, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(contended, 2u);

    owner.kill();
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Released in order, it is no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(contended, 2u);
    CloseHandle(mutex);
}

TEST_F(MutexTest, ATimedWaitGetsTheMutexThatAnotherProcessReleasesWithinTheLimit) {
    Owner owner(Owner::inAnotherProcess);
    ASSERT_TRUE(owner.owns());
    HANDLE mutex = openMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 20), static_cast<DWORD>(WAIT_TIMEOUT));

    // Released a little after this process begins to wait (the delay only
    // makes the wait meet the mutex still held); only a hang comes near the
    // limit.
    win32_hooks::onMutexContended([&] { owner.send('l'); });
    EXPECT_EQ(WaitForSingleObject(mutex, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(owner.done());
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// As on Windows, where a mutex that a thread closed without ReleaseMutex
// holds up every other process until that thread ends: the owner's handle
// closed, this process still waits in vain, and the end of the owning
// thread, not of its process, abandons the mutex.
TEST_F(MutexTest, AHandleClosedWithoutReleaseLeavesTheMutexOwnedUntilItsThreadEnds) {
    for (const Owner::Where where : {Owner::inThisProcess, Owner::inAnotherProcess}) {
        SCOPED_TRACE(where == Owner::inThisProcess ? "in this process" : "in another process");
        Owner owner(where);
        ASSERT_TRUE(owner.owns());
        HANDLE mutex = openMutex();
        ASSERT_NE(mutex, nullptr);
        EXPECT_TRUE(owner.tell('c'));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));

        owner.endThread();
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
    EXPECT_EQ(win32_hooks::openHandles(), 0u);
}

TEST_F(MutexTest, AHandleHasOnlyTheRightsItWasOpenedWith) {
    HANDLE waitOnly = openMutex(SYNCHRONIZE);
    HANDLE releaseOnly = openMutex(MUTEX_MODIFY_STATE);
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(releaseOnly, nullptr);
    const win32_hooks::MutexRecord record = win32_hooks::lastMutex();
    EXPECT_EQ(record.name, "Local\\qx-test");
    EXPECT_EQ(record.flags, 0u);
    EXPECT_EQ(record.access, static_cast<DWORD>(MUTEX_MODIFY_STATE));
    EXPECT_FALSE(record.hasAttributes);

    EXPECT_EQ(WaitForSingleObject(releaseOnly, 0), static_cast<DWORD>(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(ReleaseMutex(waitOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The same mutex, which this thread owns.
    EXPECT_TRUE(ReleaseMutex(releaseOnly));
    CloseHandle(waitOnly);
    CloseHandle(releaseOnly);
}

// The place is the user's alone: the same for every process of the user,
// whatever its environment, and never a folder that another user made or
// may enter.
TEST_F(MutexTest, TheLockFileLivesInAFolderOfTheUsersOwnThatTheEnvironmentDoesNotChoose) {
    const std::string inRuntime = runtime() + "/qx-test.lock";
    const std::string fallback = sessionFolder() + "/qx-test.lock";
    const std::string elsewhere = root + "/elsewhere";
    const std::string otherRuntime = root + "/xdg";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(otherRuntime.c_str(), 0700), 0);
    const auto noRuntime = [this] { ASSERT_EQ(::rmdir(runtime().c_str()), 0); };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string lockFile; // empty: refused
        bool needsRoot;       // gives a folder to another user
    };
    const Case cases[] = {
        {"the user's runtime folder", [] {}, inRuntime, false},
        {"XDG_RUNTIME_DIR naming another private folder",
         [&] { ::setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1); }, inRuntime, false},
        {"XDG_RUNTIME_DIR unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }, inRuntime, false},
        {"no runtime folder", noRuntime, fallback, false},
        {"no runtime folder but XDG_RUNTIME_DIR",
         [&] {
             noRuntime();
             ::setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1);
         },
         fallback, false},
        {"a runtime folder others may enter", [this] { ::chmod(runtime().c_str(), 0755); }, fallback, false},
        {"a runtime folder of another user",
         [this] { ASSERT_EQ(::chown(runtime().c_str(), anotherUser, anotherUser), 0); }, fallback, true},
        {"a link in the runtime folder's place",
         [&] {
             noRuntime();
             ASSERT_EQ(::symlink(elsewhere.c_str(), runtime().c_str()), 0);
         },
         fallback, false},
        {"a link in the user's shared folder's place",
         [&] {
             noRuntime();
             ASSERT_EQ(::symlink(elsewhere.c_str(), sessionFolder().c_str()), 0);
         },
         "", false},
        {"a shared folder others may enter in its place",
         [&] {
             noRuntime();
             ASSERT_EQ(::mkdir(sessionFolder().c_str(), 0777), 0);
             ::chmod(sessionFolder().c_str(), 0777);
         },
         "", false},
        {"a shared folder of another user in its place",
         [&] {
             noRuntime();
             ASSERT_EQ(::mkdir(sessionFolder().c_str(), 0700), 0);
             ASSERT_EQ(::chown(sessionFolder().c_str(), anotherUser, anotherUser), 0);
         },
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // only root may give a folder away
        }
        std::error_code ignored;
        fs::remove_all(runtime(), ignored);
        fs::remove_all(sessionFolder(), ignored);
        ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
        restoreRuntimeVariable();
        c.prepare();

        HANDLE mutex = openMutex();
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_empty(otherRuntime));
        if (c.lockFile.empty()) {
            EXPECT_EQ(mutex, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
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
        DWORD flags;
        DWORD error;
    };
    const DWORD initialOwner = 1; // CREATE_MUTEX_INITIAL_OWNER
    const Case cases[] = {
        {nullptr, 0, ERROR_INVALID_PARAMETER},     {name, initialOwner, ERROR_INVALID_PARAMETER},
        {L"Local\\", 0, ERROR_INVALID_NAME},       {L"Local\\..", 0, ERROR_INVALID_NAME},
        {L"Local\\a/b", 0, ERROR_INVALID_NAME},    {L"Global\\x", 0, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateMutexExW(nullptr, c.name, c.flags, waitAndRelease), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(fs::is_empty(runtime()));
    // A name without the prefix is in the session too.
    HANDLE mutex = openMutex(waitAndRelease, L"qx-test");
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(fs::exists(runtime() + "/qx-test.lock"));
    CloseHandle(mutex);

    win32_hooks::failCall("CreateMutexExW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(openMutex(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(win32_hooks::openHandles(), 0u);
}

} // namespace
