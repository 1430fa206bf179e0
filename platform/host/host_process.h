#pragma once

#include "file_descriptor.h"
#include "page.h"

#include <json/json.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxhost {

// A native-messaging host run as a browser runs it: a separate process
// whose standard input and output are pipes to this one, spoken to in frames.
// A message that a browser would refuse (longer than longestMessageFromHost,
// 1 MiB, or not UTF-8) ends the output there, as a browser drops the
// connection: receiving then throws, saying why.
class HostProcess {
public:
    // Starts program with the arguments and this process's environment;
    // throws std::runtime_error when it cannot. A write to a host that has
    // gone fails instead of raising SIGPIPE.
    HostProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Ends its input and waits for it.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // One message in one frame.
    void send(const Json::Value& message);
    // Bytes as they are: frames the test makes itself, or parts of one.
    void sendBytes(const std::string& bytes);
    // The end of the host's input.
    void closeInput();

    // The next message; throws std::runtime_error when none comes in time or
    // the output ends first.
    Json::Value receive(std::chrono::milliseconds timeout = defaultTimeout);
    // The first message for which wanted holds; the others stay, in order,
    // for the next calls.
    Json::Value receive(const std::function<bool(const Json::Value&)>& wanted,
        std::chrono::milliseconds timeout = defaultTimeout);
    // Sends a request and returns its reply, the message with the same id.
    Json::Value call(const Json::Value& request, std::chrono::milliseconds timeout = defaultTimeout);
    // The settlement notification of a promise.
    Json::Value settlement(QxHandle promise, std::chrono::milliseconds timeout = defaultTimeout);
    // Every message up to the end of the output (call after closeInput).
    std::vector<Json::Value> receiveAll(std::chrono::milliseconds timeout = defaultTimeout);
    // Reads no further message until resumeOutput, as a peer that does not
    // read: the host's writes wait once the pipe is full. A message already
    // begun is read whole.
    void pauseOutput();
    void resumeOutput();

    // Waits for the host to exit: its exit status, or 128 and the signal
    // that ended it; throws std::runtime_error when it does not end in time
    // (it is then killed).
    int wait(std::chrono::milliseconds timeout = defaultTimeout);
    // What it wrote to standard error so far.
    std::string errors() const;
    pid_t processId() const { return pid; }

private:
    void readOutput();
    // Waits for a message for which wanted holds; ended or timed out: none.
    bool take(const std::function<bool(const Json::Value&)>& wanted, std::chrono::milliseconds timeout,
        Json::Value& message);

    FileDescriptor input;     // the host's standard input
    FileDescriptor output;    // its standard output
    FileDescriptor errorFile; // its standard error, a temporary file
    pid_t pid = -1;
    bool exited = false;
    int exitStatus = -1;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable resumed;
    std::deque<Json::Value> messages;
    bool outputEnded = false;
    std::string refusal; // why the output ended early, if it did
    bool paused = false;
    std::thread reader;
};

} // namespace qxhost
