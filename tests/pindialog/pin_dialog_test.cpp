// The terminal PIN dialog run as the plug-in runs it: request on standard
// input, answer on standard output, and (where a test gives one) a pseudo
// terminal as its controlling terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::string dialogPath = std::string(QX_PLUGIN_DIR) + "/Gui.bin";

struct DialogRun {
    std::string answer; // standard output
    int exitCode = -1;
    std::string screen; // what the terminal showed
};

// Reads until end of file, `marker` or `ms` milliseconds of quiet.
std::string drain(int fd, int ms, const std::string& marker = std::string()) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (poll(&p, 1, ms) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (!marker.empty() && out.find(marker) != std::string::npos)
            break;
    }
    return out;
}

// What the dialog's runner exits with when the dialog was stopped (and then
// killed) instead of ending.
const int dialogStopped = 99;

// Runs the dialog as a background job of the terminal: in a process group
// of its own, with the terminal's foreground left to this runner.
[[noreturn]] void runInBackground(const char* path, char* const argv[]) {
    const pid_t dialog = fork();
    if (dialog == 0) {
        setpgid(0, 0);
        execv(path, argv);
        _exit(127);
    }
    int status = 0;
    waitpid(dialog, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(dialog, SIGKILL);
        waitpid(dialog, &status, 0);
        _exit(dialogStopped);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

enum class Job { foreground, background };

// Starts Gui.bin with argv {"Gui", args...} in a new session; with a
// terminal, `user` gets the terminal's master side to read and type on.
DialogRun runDialog(const std::vector<std::string>& args, const std::string& request,
              const std::function<void(int master, DialogRun&)>& user = nullptr,
              Job job = Job::foreground) {
    int in[2], out[2], master = -1, slave = -1;
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    if (user) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    std::vector<std::string> argv = {"Gui"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal unless the pty becomes one
        if (slave >= 0) {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 2);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1], master, slave})
            if (fd > 2)
                close(fd);
        if (job == Job::background)
            runInBackground(dialogPath.c_str(), pointers.data());
        execv(dialogPath.c_str(), pointers.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (slave >= 0)
        close(slave);
    EXPECT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    close(in[1]);

    DialogRun run;
    if (user)
        user(master, run);
    run.answer = drain(out[0], 5000);
    close(out[0]);
    // A dialog still running long after its answer would hang the test.
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "dialog did not end";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (master >= 0) {
        run.screen += drain(master, 50);
        close(master);
    }
    return run;
}

// Waits for the prompt, then types `keys`.
std::function<void(int, DialogRun&)> typing(const std::string& keys) {
    return [keys](int master, DialogRun& run) {
        run.screen += drain(master, 5000, ": ");
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
}

TEST(PinDialog, AnswersWithThePagePin) {
    const DialogRun run = runDialog({"12 \xD0\xB9\"\\"}, "1\nbox - 1\n");
    EXPECT_EQ(run.answer, "0\n12 \xD0\xB9\"\\\n");
    EXPECT_EQ(run.exitCode, 0);
}

TEST(PinDialog, WithoutATerminalAnswersStatus2) {
    const DialogRun run = runDialog({}, "1\nbox - 1\n");
    EXPECT_EQ(run.answer, "2\n");
    EXPECT_EQ(run.exitCode, 2);
}

TEST(PinDialog, BackgroundJobOfTheTerminalAnswersStatus2) {
    // Turning echo off from the background would stop the dialog.
    const DialogRun run = runDialog({}, "1\nbox - 1\n", [](int, DialogRun&) {}, Job::background);
    EXPECT_EQ(run.answer, "2\n");
    EXPECT_EQ(run.exitCode, 2);
}

TEST(PinDialog, MalformedRequestAnswersStatus3) {
    EXPECT_EQ(runDialog({"1234"}, "").answer, "3\n");
    EXPECT_EQ(runDialog({"1234"}, "1\n").answer, "3\n");
    // A page PIN that the line protocol would cut at a line break.
    for (const std::string pin : {"12\n34", "1234\n", "12\r34", "1234\r"}) {
        const DialogRun run = runDialog({pin}, "1\nbox\n");
        EXPECT_EQ(run.answer, "3\n") << pin;
        EXPECT_EQ(run.exitCode, 3);
    }
}

TEST(PinDialog, AsksOnTheTerminalWithoutEcho) {
    const DialogRun run = runDialog({}, "2\nbox - 1\n", typing("s3cret\n"));
    EXPECT_EQ(run.answer, "0\ns3cret\n");
    EXPECT_NE(run.screen.find("key-pair generation"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("\"box - 1\""), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
}

TEST(PinDialog, LoginPromptNamesNoContainer) {
    const DialogRun run = runDialog({""}, "0\n\n", typing("1\n"));
    EXPECT_EQ(run.answer, "0\n1\n");
    EXPECT_NE(run.screen.find("log in"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("container"), std::string::npos) << run.screen;
}

TEST(PinDialog, ControlCharactersOfTheNameAreNotShown) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"x\x1b[2Jy\x7F", "x?[2Jy?"},
        // C1 controls (U+0080 to U+009F), here CSI and NEL, one '?' each.
        {"x\xC2\x9B" "2Jy\xC2\x85z", "x?2Jy?z"},
        // Bytes that are not UTF-8: a lone CSI, a cut and a broken sequence.
        {"x\x9B" "2J\xFF-\xC3(\xE2\x82", "x?2J?-?(??"},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE2\x82\xAC", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        const DialogRun run = runDialog({}, "1\n" + c.name + "\n", typing("1\n"));
        EXPECT_EQ(run.answer, "0\n1\n");
        EXPECT_NE(run.screen.find("container \"" + c.shown + "\":"), std::string::npos) << run.screen;
    }
}

TEST(PinDialog, CancelledByEndOfInputOrInterrupt) {
    EXPECT_EQ(runDialog({}, "1\nbox\n", typing("\x04")).answer, "1\n");           // Ctrl-D
    const DialogRun interrupted = runDialog({}, "1\nbox\n", typing("12\x03"));         // Ctrl-C
    EXPECT_EQ(interrupted.answer, "1\n");
    EXPECT_EQ(interrupted.exitCode, 1);
}

} // namespace
