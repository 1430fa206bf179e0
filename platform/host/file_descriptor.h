/*
 * Owns one POSIX file descriptor, closing it on destruction or reset; a move hands it over and
 * leaves the source at -1, so this class closes each descriptor at most once.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace qxhost {

// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            // Self-move is skipped, since reset would close the very descriptor it is about to
            // take.
            reset(std::exchange(other.descriptor, -1));
        }
        return *this;
    }

    int get() const { return descriptor; }
    void reset(int replacement = -1) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        descriptor = replacement;
    }

private:
    int descriptor;
};

} // namespace qxhost
