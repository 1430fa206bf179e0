#pragma once

#include <cstdint>
#include <string>

namespace qxhost {

// Native-messaging framing: each message is a 4-byte length in native byte
// order, then that many bytes of UTF-8 JSON.

// The longest message a host reads, and the longest a browser takes from a
// host; a longer one is skipped and refused.
constexpr uint32_t maxMessageLength = 1024 * 1024;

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
    explicit FrameReader(int input, uint32_t limit = maxMessageLength) : input(input), limit(limit) {}

    // After truncated or end, always end.
    Frame next();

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
