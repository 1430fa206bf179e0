// quellix-host: the native-messaging host. Loads one plug-in library through
// its FireWyrm entry points and relays between it and the peer on standard
// input and output. The main thread is the host thread; a reader thread
// hands it the frames as they come.

#include "input_backlog.h"
#include "message_frames.h"
#include "notification_relay.h"
#include "plugin.h"
#include "request_relay.h"
#include "task_queue.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qxhost;

// The library named by --plugin, else "npquellix2.so" beside this program.
// Whatever else the browser adds (the caller's origin, a parent window) is
// not ours to read.
std::string libraryPath(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--plugin") {
            if (i + 1 == argc) {
                throw std::invalid_argument("--plugin needs a library");
            }
            return argv[i + 1];
        }
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "npquellix2.so").string();
}

// Answers what the input held.
void answer(RequestRelay& requests, Frame&& frame) {
    switch (frame.kind) {
    case Frame::Kind::message:
        requests.handle(std::move(frame.text));
        break;
    case Frame::Kind::oversized:
        requests.refuse("the message is longer than " + std::to_string(longestMessageToHost) + " bytes");
        break;
    case Frame::Kind::truncated:
        requests.refuse("the input ended inside a message");
        break;
    case Frame::Kind::end:
        break;
    }
}

// Hands every frame of standard input to the host thread, then its end.
// Before a message's body it waits for room in the backlog: the peer's
// writes then wait, and the plug-in's tasks still reach the host thread.
void readInput(TaskQueue& queue, RequestRelay& requests, InputBacklog& backlog, bool& inputEnded) {
    FrameReader reader(STDIN_FILENO, longestMessageToHost);
    for (;;) {
        std::optional<size_t> counted; // none for a frame whose body was never read
        Frame frame = reader.next([&backlog, &counted](uint32_t length) {
            backlog.add(length);
            counted = length;
        });
        if (frame.kind == Frame::Kind::end) {
            queue.post([&inputEnded] { inputEnded = true; });
            return;
        }
        queue.post([&requests, &backlog, frame = std::move(frame), counted]() mutable {
            answer(requests, std::move(frame));
            if (counted) {
                backlog.remove(*counted);
            }
        });
    }
}

// Relays until the end of input, then shuts every instance down and writes
// the plug-in's last calls back.
void serve(Plugin& plugin, TaskQueue& queue) {
    RequestRelay requests(plugin.table(), STDOUT_FILENO);
    InputBacklog backlog;
    bool inputEnded = false; // the host thread's alone
    std::thread reader(readInput, std::ref(queue), std::ref(requests), std::ref(backlog), std::ref(inputEnded));
    while (!inputEnded && queue.runOne()) {
    }
    reader.join();
    requests.shutdownAll();
    queue.runPending();
}

// Ends the route if the host holds it; false when that fails.
bool endRoute(Plugin* plugin) {
    try {
        const int result = plugin != nullptr && plugin->started() ? plugin->end() : 0;
        if (result == 0) {
            return true;
        }
        std::cerr << "quellix-host: FireWyrm_Finit failed with " << result << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "quellix-host: " << error.what() << std::endl;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // A peer that closes its end must not kill the host before the tear-down.
    std::signal(SIGPIPE, SIG_IGN);
    TaskQueue queue;
    NotificationRelay notifications(queue, STDOUT_FILENO);
    std::unique_ptr<Plugin> plugin;
    bool served = true;
    try {
        plugin = std::make_unique<Plugin>(libraryPath(argc, argv), Route::fireWyrm, notifications.table());
        plugin->start();
        serve(*plugin, queue);
    } catch (const std::exception& error) {
        std::cerr << "quellix-host: " << error.what() << std::endl;
        served = false;
    }
    const bool ended = endRoute(plugin.get());
    // Tasks the library queued last run while it is still loaded.
    queue.close();
    queue.runPending();
    return served && ended ? 0 : 1;
}
