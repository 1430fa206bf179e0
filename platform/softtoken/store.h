#pragma once

#include "slot.h"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>

namespace softtoken {

// The persistent store: one JSON file holding the slots, their tokens and the
// token objects, shared by every process that loads the module. A write
// replaces the whole file by a rename, so a reader needs no lock and sees one
// store or the next, never half of one. A change takes the StoreLock, reads
// the store afresh under it and writes it back, so no change is written over
// another process's.

// A larger file is refused, and a change that would make the store larger
// answers CKR_DEVICE_MEMORY: the token's memory is full.
const std::size_t maxStoreSize = std::size_t(8) << 20;

// QX_SOFTTOKEN_STORE, else "softtoken.json" beside the module file.
std::string storePath();

// The exclusive lock between processes on the store at a path: an flock on
// "NAME.lock" beside the store, beside the link's target when the store is a
// symbolic link (the lock file stays; it holds nothing). Held while the object
// lives. Taking it removes the temporary files that killed writers left.
class StoreLock {
public:
    explicit StoreLock(const std::string& path);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // False, with the reason on standard error, when the lock was not taken.
    bool held() const { return fd_ >= 0; }
    // The store as the caller named it, for messages.
    const std::string& path() const { return path_; }
    // The file that writes under this lock replace: the link's target.
    const std::string& target() const { return target_; }

private:
    std::string path_;
    std::string target_;
    int fd_ = -1;
};

// The store as this process last read or wrote it, so that reading a store
// that has not changed costs no parsing.
class Store {
public:
    enum class Read {
        changed,   // device holds the store as it is on disk now
        unchanged, // the store holds what was last read or written; device untouched
        failed,    // unreadable, not a regular file, too large or corrupt; reason on standard error
    };

    // A missing store is the default device (one slot with the default
    // token); a link to a missing file is an error, never an empty token.
    Read read(const std::string& path, Device& device);
    // Writes the whole store beside the locked one. CKR_OK; CKR_DEVICE_MEMORY
    // when it would exceed maxStoreSize; CKR_DEVICE_ERROR, with the reason on
    // standard error, when it cannot be written. killBeforeRename is a test
    // hook: SIGKILL once the new file is complete.
    CK_RV write(const StoreLock& lock, const Device& device, bool killBeforeRename = false);
    // The next read parses whatever it finds.
    void forget();

private:
    bool known_ = false;   // text_ and missing_ say what the last read or write saw
    bool missing_ = false; // there was no store: the default device
    std::string text_;
};

} // namespace softtoken
