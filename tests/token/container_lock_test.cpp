// The containers' lock between processes. Every process of the plug-in uses
// the one token; a container's existence check and the change that follows
// must not interleave with another process's. Processes of their own
// (token_container_process) race on one container: the first is paused by
// the software token between its check and its change, and the second must
// wait for it instead of acting in between, whatever the environments of the
// two. The second says when it finds the lock held, so no test waits on a
// clock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token_fixture.h"
#include "web_crypto_core.h"
#include "win32_test_hooks.h"

extern char** environ;

namespace quellix {
namespace {

using qxtest::Attributes;

// The longest one step of a child may take: only a hang comes near it.
const std::chrono::seconds stepLimit(60);

bool exitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The containers' mutex, as every process of the user opens it.
const wchar_t* const containerMutexName = L"Local\\quellix-containers";
const DWORD waitAndRelease = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// A wait of zero on the containers' mutex from this process; what it got is
// released at once.
DWORD waitForTheMutexNow() {
    HANDLE mutex = CreateMutexExW(nullptr, containerMutexName, 0, waitAndRelease);
    if (mutex == nullptr) {
        return WAIT_FAILED;
    }
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    return waited;
}

// The XDG_RUNTIME_DIR a process gets: this process's, none, or a private
// folder of its own.
enum class RuntimeVariable { inherited, unset, ownFolder };

// This process's environment, with XDG_RUNTIME_DIR as asked; a folder of
// its own is made in `directory`.
std::vector<std::string> environmentWith(RuntimeVariable runtime, const std::string& directory) {
    const std::string variable = "XDG_RUNTIME_DIR=";
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (runtime == RuntimeVariable::inherited || std::string(*entry).compare(0, variable.size(), variable) != 0) {
            entries.push_back(*entry);
        }
    }
    if (runtime == RuntimeVariable::ownFolder) {
        std::string folder = directory + "/xdg-XXXXXX"; // made with mode 0700
        if (::mkdtemp(&folder[0]) == nullptr) {
            ADD_FAILURE() << "no folder for XDG_RUNTIME_DIR";
        }
        entries.push_back(variable + folder);
    }
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(&word[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A token_container_process whose standard input and output are pipes of
// this process. A process still running at destruction is killed.
class ContainerProcess {
public:
    ContainerProcess(const std::string& directory, const std::string& operation, const std::string& name,
                     const std::string& pauseBefore = std::string(),
                     RuntimeVariable runtime = RuntimeVariable::inherited) {
        std::vector<std::string> words = {QX_CONTAINER_PROCESS, directory, operation, name};
        if (!pauseBefore.empty()) {
            words.push_back(pauseBefore);
        }
        std::vector<char*> argv = pointersTo(words);
        std::vector<std::string> environment = environmentWith(runtime, directory);
        std::vector<char*> envp = pointersTo(environment);

        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }

    ~ContainerProcess() {
        kill();
        ::close(out_);
    }

    ContainerProcess(const ContainerProcess&) = delete;
    ContainerProcess& operator=(const ContainerProcess&) = delete;

    // The next line it prints; empty when its output ends first, or when it
    // prints nothing within the step limit.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + stepLimit;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (readMore(deadline) != Read::more) {
                return std::string();
            }
        }
    }

    // Lets a paused process go on.
    void resume() {
        const char line[] = "go\n";
        EXPECT_EQ(::write(in_, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    }

    // Lets it end once its operation is done, and waits for the end; the
    // wait status. One that does not end within the step limit, as one
    // waiting for a lock that is never released, is killed.
    int finish() {
        ::close(in_);
        in_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + stepLimit;
        Read read = Read::more;
        while (pid_ > 0 && (read = readMore(deadline)) == Read::more) {
        }
        if (read == Read::timedOut) {
            ADD_FAILURE() << "a process did not end";
            ::kill(pid_, SIGKILL);
        }
        int status = -1;
        while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        finish();
    }

private:
    enum class Read { more, ended, timedOut };

    // Adds what it prints next to the buffer, waiting until the deadline.
    Read readMore(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready = {out_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return Read::timedOut;
            }
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return Read::ended;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return Read::more;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A PIN-pad token (no PIN dialog), and the lock in folders of this test's
// own, where its children keep it too (token_container_process), so that no
// other test's lock is in the way: the user's runtime folder in DIR/run, and
// DIR/tmp as the shared temporary folder.
class ContainerLockTest : public SoftTokenFixture {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        const std::string runtimeRoot = dir.directory() + "/run";
        const std::string shared = dir.directory() + "/tmp";
        ASSERT_EQ(::mkdir(runtimeRoot.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((runtimeRoot + "/" + std::to_string(::geteuid())).c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        win32_hooks::reset();
        win32_hooks::setRuntimeRoot(runtimeRoot);
        win32_hooks::setSharedTemporaryFolder(shared);
        soft().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH);
    }

    void TearDown() override {
        win32_hooks::reset();
        SoftTokenFixture::TearDown();
    }

    std::size_t count(const std::string& name, CK_OBJECT_CLASS objectClass) {
        Attributes objects = Attributes::container(name, objectClass);
        return soft().findObjects(1, objects).size();
    }

    std::size_t tokenObjects() {
        Attributes all;
        return soft().findObjects(1, all).size();
    }
};

TEST_F(ContainerLockTest, OfTwoProcessesChangingOneContainerTheSecondWaitsAndFindsTheFirstsChange) {
    using Runtime = RuntimeVariable;
    struct Race {
        const char* operation;
        const char* change; // the call the first process is paused before
        bool containerExists;
        const char* loser; // what the second process answers
        std::size_t keys;  // of each kind, afterwards
        std::size_t certificates;
        Runtime firstRuntime; // the processes' XDG_RUNTIME_DIR
        Runtime secondRuntime;
    };
    const Race races[] = {
        {"generate", "C_GenerateKeyPair", false, "result -21", 1, 0, Runtime::inherited, Runtime::inherited},
        {"import", "C_CreateObject", true, "result -21", 1, 1, Runtime::inherited, Runtime::inherited},
        {"destroy", "C_DestroyObject", true, "result -20", 0, 0, Runtime::inherited, Runtime::inherited},
        // The browser's host beside the driver run from cron, su or a service.
        {"import", "C_CreateObject", true, "result -21", 1, 1, Runtime::ownFolder, Runtime::unset},
        {"generate", "C_GenerateKeyPair", false, "result -21", 1, 0, Runtime::unset, Runtime::ownFolder},
        {"destroy", "C_DestroyObject", true, "result -20", 0, 0, Runtime::ownFolder, Runtime::ownFolder},
    };
    int row = 0;
    for (const Race& race : races) {
        const std::string name = std::string("race#%#") + race.operation + std::to_string(++row);
        SCOPED_TRACE(name);
        if (race.containerExists) {
            soft().addContainer(1, name);
        }
        ContainerProcess first(dir.directory(), race.operation, name, race.change, race.firstRuntime);
        ASSERT_EQ(first.readLine(), "paused");

        // With the first between its check and its change, the second finds
        // the lock held; without the lock it would act at once.
        ContainerProcess second(dir.directory(), race.operation, name, std::string(), race.secondRuntime);
        std::string answer = second.readLine();
        const bool waited = answer == "waiting";
        EXPECT_TRUE(waited) << "the second process did not wait: " << answer;
        first.resume();
        EXPECT_EQ(first.readLine(), "result 0");
        if (waited) {
            answer = second.readLine();
        }
        EXPECT_EQ(answer, race.loser);
        EXPECT_TRUE(exitedCleanly(first.finish()));
        EXPECT_TRUE(exitedCleanly(second.finish()));

        EXPECT_EQ(count(name, CKO_PUBLIC_KEY), race.keys);
        EXPECT_EQ(count(name, CKO_PRIVATE_KEY), race.keys);
        EXPECT_EQ(count(name, CKO_CERTIFICATE), race.certificates);
    }
}

// A browser may run a page's plug-in at low integrity beside the driver at
// medium: each change opens the mutex with no more than a wait and a release
// need, which Windows grants across the levels.
TEST_F(ContainerLockTest, EachChangeAsksOnlyForTheRightsAWaitAndAReleaseNeed) {
    addContainer("kept");
    WebCryptoCore core(&library());
    const std::function<void()> changes[] = {
        [&] { core.generateKeyPair("new", PagePin()); },
        [&] { core.importCertificate("kept", "3082"); },
        [&] { core.destroyContainer("kept", PagePin()); },
    };
    for (const std::function<void()>& change : changes) {
        const unsigned opened = win32_hooks::callCount("CreateMutexExW");
        change();
        EXPECT_EQ(win32_hooks::callCount("CreateMutexExW"), opened + 1);
        const win32_hooks::MutexRecord mutex = win32_hooks::lastMutex();
        EXPECT_EQ(mutex.name, "Local\\quellix-containers");
        EXPECT_EQ(mutex.flags, 0u);
        EXPECT_EQ(mutex.access, waitAndRelease);
        EXPECT_FALSE(mutex.hasAttributes);
    }
}

// Closing the mutex without ReleaseMutex would leave it owned, and every
// other process waiting, for as long as the thread that made the change runs:
// for a synchronous call, the browser's main thread, which never ends. Each
// change, succeeding and failing, is made by a process whose thread then
// waits; meanwhile this process finds the mutex free, neither held nor
// abandoned.
TEST_F(ContainerLockTest, AChangeLeavesTheMutexReleasedNotAbandoned) {
    struct Change {
        const char* operation;
        const char* result;
    };
    const Change changes[] = {
        {"generate", "result 0"}, {"generate", "result -21"}, {"import", "result 0"},
        {"import", "result -21"}, {"destroy", "result 0"},    {"destroy", "result -20"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(std::string(change.operation) + " with " + change.result);
        ContainerProcess process(dir.directory(), change.operation, "box");
        EXPECT_EQ(process.readLine(), change.result);
        EXPECT_EQ(waitForTheMutexNow(), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(exitedCleanly(process.finish()));
    }
    EXPECT_EQ(tokenObjects(), 0u);
}

TEST_F(ContainerLockTest, TheLockOfAKilledProcessIsTakenOver) {
    ContainerProcess killed(dir.directory(), "generate", "box", "C_GenerateKeyPair");
    ASSERT_EQ(killed.readLine(), "paused"); // holding the lock
    killed.kill();

    // The mutex was abandoned: the next process takes it over and checks afresh.
    ContainerProcess next(dir.directory(), "generate", "box");
    EXPECT_EQ(next.readLine(), "result 0");
    EXPECT_TRUE(exitedCleanly(next.finish()));
    EXPECT_EQ(count("box", CKO_PUBLIC_KEY), 1u);
    EXPECT_EQ(count("box", CKO_PRIVATE_KEY), 1u);

    // And so does this process, after a release in order.
    WebCryptoCore core(&library());
    EXPECT_TRUE(throwsException([&] { core.generateKeyPair("box", PagePin()); }, "createContainer -21", -21));
    EXPECT_NO_THROW(core.destroyContainer("box", PagePin()));
    EXPECT_EQ(tokenObjects(), 0u);
}

TEST_F(ContainerLockTest, ALoginInProgressHoldsNoLock) {
    // The first is where a PIN dialog would be open; the second changes
    // another container meanwhile without waiting for it.
    ContainerProcess first(dir.directory(), "generate", "first", "C_Login");
    ASSERT_EQ(first.readLine(), "paused");
    ContainerProcess second(dir.directory(), "generate", "second");
    EXPECT_EQ(second.readLine(), "result 0");
    first.resume();
    EXPECT_EQ(first.readLine(), "result 0");
    EXPECT_TRUE(exitedCleanly(first.finish()));
    EXPECT_TRUE(exitedCleanly(second.finish()));
}

TEST_F(ContainerLockTest, OperationsThatChangeNoContainerRunWhileAnotherProcessHoldsTheLock) {
    addContainer("kept");
    soft().addCertificate(1, "kept", {0x30, 0x00});
    addContainer("peer");
    WebCryptoCore core(&library());
    const std::string peer = core.publicKey("peer");
    const std::string hash(64, 'A');

    ContainerProcess holder(dir.directory(), "generate", "held", "C_GenerateKeyPair");
    ASSERT_EQ(holder.readLine(), "paused");
    std::future<void> reads = std::async(std::launch::async, [&] {
        core.isTokenPresent();
        core.deviceId();
        core.numberOfContainers();
        core.userLoginDlg(PagePin());
        core.publicKey("kept");
        core.sign("kept", hash, PagePin());
        core.hashSign("kept", hash, PagePin());
        core.makeSessionKey("kept", peer, "0102030405060708", PagePin());
    });
    // Only a hang comes near the limit; the holder is let go then, so that
    // the operations end and the test reports instead of hanging.
    const bool ran = reads.wait_for(stepLimit) == std::future_status::ready;
    EXPECT_TRUE(ran) << "an operation waited for the container lock";
    holder.resume();
    reads.get();
    EXPECT_EQ(holder.readLine(), "result 0");
    EXPECT_TRUE(exitedCleanly(holder.finish()));
}

TEST_F(ContainerLockTest, ALockThatCannotBeHadFailsTheChangeAndLeavesNothingBehind) {
    struct Change {
        const char* operation;
        std::function<void(WebCryptoCore&)> run;
    };
    const Change changes[] = {
        {"generate", [](WebCryptoCore& core) { core.generateKeyPair("new", PagePin()); }},
        {"destroy", [](WebCryptoCore& core) { core.destroyContainer("kept", PagePin()); }},
        {"import", [](WebCryptoCore& core) { core.importCertificate("kept", "3082"); }},
    };
    addContainer("kept");
    Pkcs11& pkcs11 = library();
    WebCryptoCore core(&pkcs11);
    for (const char* call : {"CreateMutexExW", "WaitForSingleObject"}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(call) + " failing in " + change.operation);
            const unsigned handles = win32_hooks::openHandles();
            win32_hooks::failCall(call, ERROR_ACCESS_DENIED);
            EXPECT_TRUE(throwsException([&] { change.run(core); }, std::string(call) + " -53", -53));
            EXPECT_EQ(tokenObjects(), 2u);
            EXPECT_EQ(soft().sessionCount(), 0u);
            EXPECT_EQ(win32_hooks::openHandles(), handles);
            EXPECT_TRUE(anotherThreadTakesTheLock(pkcs11));
        }
    }
    // Once the mutex can be had again, the changes go through.
    core.importCertificate("kept", "3082");
    core.destroyContainer("kept", PagePin());
    EXPECT_EQ(tokenObjects(), 0u);
}

} // namespace
} // namespace quellix
