/*
 * Reads and writes native-messaging frames over file descriptors. FrameReader::next reads a 4-byte
 * length, then either skips a body longer than the limit or reads the body whole. Once the input
 * ends, inside a frame or between frames, finish latches ended so that every later call reports
 * end. readFully and skip retry reads cut short by signals and stop at the end of input;
 * writeFrame loops the same way on its output. refusal checks text against what a browser takes
 * from a host.
 */
#include "message_frames.h"

#include "wire_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qxhost {

Frame FrameReader::next(const std::function<void(uint32_t length)>& beforeBody) {
    if (ended) {
        return finish(Frame::Kind::end);
    }
    char header[sizeof(uint32_t)];
    const size_t got = readFully(header, sizeof header);
    if (got < sizeof header) {
        // No bytes at all is a clean end between frames; 1 to 3 header bytes mean the input ended
        // inside a frame.
        return finish(got == 0 ? Frame::Kind::end : Frame::Kind::truncated);
    }
    uint32_t length = 0;
    // The length is copied as raw bytes in native order, as the framing requires, without relying
    // on the alignment of header.
    std::memcpy(&length, header, sizeof length);
    if (length > limit) {
        // The oversized body is read and dropped so that the next header is read from the right
        // place; the reader is not ended, and a skip that hits the end of input counts as
        // truncated.
        return skip(length) ? Frame{Frame::Kind::oversized, {}} : finish(Frame::Kind::truncated);
    }
    if (beforeBody) {
        // Runs only for a message within the limit, before its buffer is allocated and its body
        // read.
        beforeBody(length);
    }
    // A length of 0 gives an empty message: readFully returns 0, which is not less than 0.
    Frame frame{Frame::Kind::message, std::string(length, '\0')};
    if (readFully(&frame.text[0], length) < length) {
        return finish(Frame::Kind::truncated);
    }
    return frame;
}

size_t FrameReader::readFully(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(input, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // the end of input, or an input that fails like one
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

bool FrameReader::skip(size_t size) {
    // Skips in 64 KiB pieces: skipping 100000 bytes reads 65536 bytes, then 34464.
    std::vector<char> buffer(64 * 1024);
    while (size > 0) {
        const size_t part = size < buffer.size() ? size : buffer.size();
        if (readFully(buffer.data(), part) < part) {
            return false;
        }
        size -= part;
    }
    return true;
}

Frame FrameReader::finish(Frame::Kind kind) {
    ended = true;
    return Frame{kind, {}};
}

std::string refusal(const std::string& text) {
    // Length is checked first, so text that is both too long and not UTF-8 is reported as too
    // long.
    if (text.size() > longestMessageFromHost) {
        return "longer than " + std::to_string(longestMessageFromHost) + " bytes";
    }
    return isUtf8(text) ? "" : "not UTF-8";
}

bool writeFrame(int output, const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(&frame[0], &length, sizeof length);
    frame += text;
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t written = write(output, frame.data() + done, frame.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes, or any error other than EINTR, ends the attempt; part of the
        // frame may already have been written.
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace qxhost
