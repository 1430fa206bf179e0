/*
 * Runs a native-messaging host as a child process through posix_spawn, with pipes for its standard
 * input and output and an unlinked temporary file for its standard error. A reader thread turns
 * output frames into messages, ends the output at one a browser would refuse, and queues the rest
 * under mutex. receive, call, settlement and receiveAll pull from that queue through take.
 * pauseOutput and resumeOutput gate the reader between frames.
 */
#include "host_process.h"

#include "json_values.h"
#include "message_frames.h"

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qxhost {
namespace {

// Replies of any size the host may write.
constexpr uint32_t outputLimit = 64 * 1024 * 1024;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A pipe whose ends are closed on exec; the child gets its end by dup2.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
    int ends[2];
    // O_CLOEXEC keeps both ends out of the child; only the dup2 copies on descriptors 0 to 2
    // survive exec, so the host sees the end of its input once this process closes the write end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2", errno);
    }
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// An unnamed temporary file.
FileDescriptor temporaryFile() {
    const char* directory = std::getenv("TMPDIR");
    // mkostemp replaces the six X's in place, so name must be a writable buffer.
    std::string name = std::string(directory != nullptr ? directory : "/tmp") + "/quellix-host-stderr-XXXXXX";
    FileDescriptor file(mkostemp(&name[0], O_CLOEXEC));
    if (file.get() < 0) {
        fail("mkostemp", errno);
    }
    // Unlinking at once leaves only the open descriptor, so the file goes away when it is closed;
    // errors() reads it through that descriptor.
    unlink(name.c_str());
    return file;
}

// Whether the C library's converter reads the text as UTF-8: a check of the
// host's output that does not share the host's own code.
bool convertsFromUtf8(const std::string& text) {
    const iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        fail("iconv_open", errno);
    }
    char* in = const_cast<char*>(text.data());
    size_t left = text.size();
    bool converts = true;
    while (converts && left > 0) {
        char buffer[4096];
        char* out = buffer;
        size_t room = sizeof buffer;
        // E2BIG only means the buffer is full, so the loop goes on with a fresh one; any other
        // failure, such as EILSEQ or EINVAL for a sequence cut off at the end, means the text is
        // not UTF-8.
        converts = iconv(converter, &in, &left, &out, &room) != static_cast<size_t>(-1) || errno == E2BIG;
    }
    iconv_close(converter);
    return converts;
}

// What a browser says of a message from a host; empty when it takes it.
std::string browserRefusal(const std::string& text) {
    // Length is checked first, so over-long text is never converted.
    if (text.size() > longestMessageFromHost) {
        return "it is " + std::to_string(text.size()) + " bytes long";
    }
    return convertsFromUtf8(text) ? "" : "it is not UTF-8";
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // The dup2 runs in the child and clears close-on-exec on the new number, so that copy survives
    // exec while the original closes.
    void give(const FileDescriptor& descriptor, int as) { posix_spawn_file_actions_adddup2(&actions, descriptor.get(), as); }
    const posix_spawn_file_actions_t* get() const { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

} // namespace

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& arguments) {
    // Ignoring SIGPIPE, process-wide, makes a write to a host that has gone fail with EPIPE, which
    // send and sendBytes turn into exceptions.
    signal(SIGPIPE, SIG_IGN);
    auto [inputRead, inputWrite] = makePipe();
    auto [outputRead, outputWrite] = makePipe();
    errorFile = temporaryFile();

    // argv points into words, so words must outlive the posix_spawn call.
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    SpawnActions actions;
    actions.give(inputRead, STDIN_FILENO);
    actions.give(outputWrite, STDOUT_FILENO);
    actions.give(errorFile, STDERR_FILENO);
    // posix_spawn returns the error number instead of setting errno.
    const int started = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (started != 0) {
        fail("cannot start " + program, started);
    }
    // The child's ends, inputRead and outputWrite, close when the constructor returns, so the
    // reader sees the end of output once the host closes its standard output.
    input = std::move(inputWrite);
    output = std::move(outputRead);
    reader = std::thread(&HostProcess::readOutput, this);
}

HostProcess::~HostProcess() {
    // Resuming first lets a paused reader reach the end of output; closing input lets the host
    // finish; the reader is joined only after the host has exited or been killed.
    resumeOutput();
    closeInput();
    try {
        wait();
    } catch (const std::exception&) {
        // It was killed; nothing more to report from a destructor.
    }
    reader.join();
}

void HostProcess::send(const Json::Value& message) {
    if (input.get() < 0 || !writeFrame(input.get(), writeJson(message))) {
        throw std::runtime_error("the host takes no more input");
    }
}

void HostProcess::sendBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A closed input counts as a failed write; EINTR retries the same chunk, and a short write
        // goes on from where it stopped.
        const ssize_t written = input.get() < 0 ? -1 : write(input.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw std::runtime_error("the host takes no more input");
        }
        done += static_cast<size_t>(written);
    }
}

void HostProcess::closeInput() {
    input.reset();
}

Json::Value HostProcess::receive(std::chrono::milliseconds timeout) {
    return receive([](const Json::Value&) { return true; }, timeout);
}

Json::Value HostProcess::receive(
    const std::function<bool(const Json::Value&)>& wanted, std::chrono::milliseconds timeout) {
    Json::Value message;
    if (!take(wanted, timeout, message)) {
        std::lock_guard<std::mutex> lock(mutex);
        // A refusal is reported first, then an ended output, else a timeout; the lock is held
        // because the reader writes refusal and outputEnded.
        throw std::runtime_error(!refusal.empty() ? refusal
                : outputEnded ? "the host's output ended"
                              : "no message within " + std::to_string(timeout.count()) + " ms");
    }
    return message;
}

Json::Value HostProcess::call(const Json::Value& request, std::chrono::milliseconds timeout) {
    send(request);
    const Json::Value id = request["id"];
    // Replies are matched by an equal id value; other messages stay queued for later calls.
    return receive([&](const Json::Value& message) { return message.isMember("id") && message["id"] == id; }, timeout);
}

Json::Value HostProcess::settlement(QxHandle promise, std::chrono::milliseconds timeout) {
    return receive(
        [promise](const Json::Value& message) {
            // isInt64 is checked first, since asInt64 throws on a value it cannot convert.
            return message["op"] == "settle" && message["promise"].isInt64() &&
                message["promise"].asInt64() == promise;
        },
        timeout);
}

std::vector<Json::Value> HostProcess::receiveAll(std::chrono::milliseconds timeout) {
    std::vector<Json::Value> all;
    Json::Value message;
    // Each take gets a fresh deadline, so the timeout bounds the wait for each next message, not
    // the whole collection.
    while (take([](const Json::Value&) { return true; }, timeout, message)) {
        all.push_back(message);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!refusal.empty()) {
        throw std::runtime_error(refusal);
    }
    // take failed without the output ending, so the last wait timed out.
    if (!outputEnded) {
        throw std::runtime_error("the host's output did not end within " + std::to_string(timeout.count()) + " ms");
    }
    return all;
}

void HostProcess::pauseOutput() {
    std::lock_guard<std::mutex> lock(mutex);
    paused = true;
}

void HostProcess::resumeOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        paused = false;
    }
    resumed.notify_all();
}

int HostProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited) {
        int status = 0;
        // WNOHANG polls, so the deadline is checked between sleeps of 5 ms.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            exited = true;
            // A death by signal is reported as 128 plus the signal number; SIGKILL, 9, gives 137.
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (ended < 0 && errno != EINTR) {
            fail("waitpid", errno);
        } else if (std::chrono::steady_clock::now() > deadline) {
            // The blocking waitpid reaps the killed child; with exited set, later calls, the
            // destructor's too, return exitStatus without waiting.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            exited = true;
            throw std::runtime_error("the host did not end within " + std::to_string(timeout.count()) + " ms");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return exitStatus;
}

std::string HostProcess::errors() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread leaves the file offset alone, which this descriptor shares with the child's
        // standard error, so the host's later writes still append.
        const ssize_t got = pread(errorFile.get(), buffer, sizeof buffer, offset);
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

void HostProcess::readOutput() {
    FrameReader frames(output.get(), outputLimit);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            resumed.wait(lock, [this] { return !paused; });
        }
        Frame frame = frames.next();
        // Only message frames are checked; any other kind ends the output below.
        const std::string refused = frame.kind == Frame::Kind::message ? browserRefusal(frame.text) : "";
        if (!refused.empty()) {
            // After the read end closes, the host's writes fail with EPIPE; frames is not read
            // again, since the loop returns below.
            output.reset(); // the host's later writes fail, as they do when a browser drops it
        }
        const std::optional<Json::Value> message = refused.empty() ? readJson(frame.text) : std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        if (!refused.empty()) {
            refusal = "a browser refuses the host's message: " + refused;
        }
        if (frame.kind != Frame::Kind::message || !refused.empty()) {
            outputEnded = true;
            arrived.notify_all();
            return;
        }
        // Text that is not JSON is still queued, as a string saying so, so the caller sees it
        // instead of a timeout.
        messages.push_back(message ? *message : Json::Value("not JSON: " + frame.text));
        arrived.notify_all();
    }
}

bool HostProcess::take(const std::function<bool(const Json::Value&)>& wanted, std::chrono::milliseconds timeout,
    Json::Value& message) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex);
    bool timedOut = false;
    for (;;) {
        // The scan starts from the front after each wake, so the first matching message in arrival
        // order is taken.
        const auto found = std::find_if(messages.begin(), messages.end(), wanted);
        if (found != messages.end()) {
            message = *found;
            messages.erase(found);
            return true;
        }
        // Queued messages are scanned before this check, so one is still returned after the output
        // ended; timedOut allows one last scan after the deadline.
        if (outputEnded || timedOut) {
            return false;
        }
        timedOut = arrived.wait_until(lock, deadline) == std::cv_status::timeout;
    }
}

} // namespace qxhost
