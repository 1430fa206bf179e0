#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qxhost {

// Native-messaging framing: each message is a 4-byte length in native byte
// order, then that many bytes of UTF-8 JSON.

// The longest message a browser sends to a host: the extension's own limit
// on the JSON it posts. A host skips and refuses a longer one.
constexpr uint32_t longestMessageToHost = 64 * 1024 * 1024;
// The longest message a browser takes from a host; a host writes none longer.
constexpr uint32_t longestMessageFromHost = 1024 * 1024;

// What the input held next.
struct Frame {
    enum class Kind {
        message,   // text holds it
        oversized, // longer than the limit; its bytes were skipped
        truncated, // the input ended inside a frame
        end,       // the input ended between frames
    };
    Kind kind = Kind::end;
    std::string text;
};

// Reads frames from a file descriptor, blocking until each is whole.
class FrameReader {
public:
    // A message longer than limit is skipped.
    FrameReader(int input, uint32_t limit) : input(input), limit(limit) {}

    // After truncated or end, always end. Before a message's body is read,
    // beforeBody is given its length, and may wait.
    Frame next(const std::function<void(uint32_t length)>& beforeBody = {});

private:
    // Reads size bytes; fewer only when the input ends.
    size_t readFully(char* buffer, size_t size);
    // Skips size bytes; false when the input ends first.
    bool skip(size_t size);
    Frame finish(Frame::Kind kind);

    int input;
    uint32_t limit;
    bool ended = false;
};

// Why a browser would take no message of this text: "not UTF-8" or "longer
// than 1048576 bytes"; empty when it takes it.
std::string refusal(const std::string& text);

// Writes one frame; false when the output is gone.
bool writeFrame(int output, const std::string& text);

} // namespace qxhost
