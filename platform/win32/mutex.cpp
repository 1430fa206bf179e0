// Named mutexes of the user's session ("Local\NAME"). Each is a lock file,
// NAME.lock, taken with flock, in one folder per user: chosen by the
// effective uid alone, never by the environment, so that every process of
// the user meets the others there, as every process of a Windows session
// meets the one named object. Processes share the flock as they share the
// object, and the kernel releases the flock of a process that dies, so its
// mutex is taken over, never waited for forever. The owner writes its
// process id into the file and empties it on release; a next owner that
// finds the file not empty is told that the mutex was abandoned
// (WAIT_ABANDONED), as on Windows.
//
// Within a process, one object per lock file, shared by every handle opened
// on the name, keeps what Windows keeps: the owning thread, which may wait
// again (each wait matched by one ReleaseMutex), while the other threads
// wait for it. Ownership belongs to the thread, not to a handle: closing
// every handle without ReleaseMutex leaves the mutex owned, and every other
// process waiting, until the thread ends; it is then abandoned. (Windows
// keeps it so while any process has the mutex open; the stand-in cannot
// tell, and keeps it so always.)
//
// A handle has the rights it was opened with: a wait needs SYNCHRONIZE, a
// release MUTEX_MODIFY_STATE.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <thread>

#include "standin.h"

using namespace win32_standin;

namespace {

using Clock = std::chrono::steady_clock;

// The wait's end, or none for INFINITE.
struct Deadline {
    explicit Deadline(DWORD milliseconds)
        : infinite(milliseconds == INFINITE), at(Clock::now() + std::chrono::milliseconds(milliseconds)) {}
    bool passed() const { return !infinite && Clock::now() >= at; }

    const bool infinite;
    const Clock::time_point at;
};

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Replaces the lock file's contents; false when it could not.
bool setMark(int fd, const std::string& text) {
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

class NamedMutex : public std::enable_shared_from_this<NamedMutex> {
public:
    explicit NamedMutex(int fd) : fd_(fd) {}
    // Closing the descriptor releases the flock; an owner's id stays in the
    // file, so the next owner learns that the mutex was abandoned.
    ~NamedMutex() { ::close(fd_); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    DWORD wait(DWORD milliseconds);
    // False, with the last error set, when this thread does not own it.
    bool release();
    // Lets go of a mutex whose owning thread ends, leaving the owner's id in
    // the file: the next owner, here or in another process, is told that the
    // mutex was abandoned.
    void abandon();

private:
    enum class Attempt { taken, heldElsewhere, failed };

    // WAIT_OBJECT_0 or WAIT_ABANDONED once the flock is held, WAIT_TIMEOUT,
    // or WAIT_FAILED with the last error set.
    DWORD lockFile(const Deadline& deadline);
    Attempt tryLockFile();
    Attempt lockFileBlocking();
    // Held elsewhere still when the deadline passed.
    Attempt lockFileBy(const Deadline& deadline);
    // Writes this process's id; true when the previous owner had left its own.
    bool markOwned();
    // Unlocks the file and lets the next thread of the process try; the
    // caller holds mutex_.
    void letGo();

    const int fd_;
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false; // a thread of this process owns the flock or is taking it
    std::thread::id owner_;
    unsigned count_ = 0;
};

// The mutexes that the thread owns, kept alive while it owns them whatever
// becomes of their handles, and abandoned when the thread ends.
class OwnedMutexes {
public:
    OwnedMutexes() = default;
    ~OwnedMutexes() {
        for (const std::shared_ptr<NamedMutex>& mutex : owned_)
            mutex->abandon();
    }
    OwnedMutexes(const OwnedMutexes&) = delete;
    OwnedMutexes& operator=(const OwnedMutexes&) = delete;

    void add(std::shared_ptr<NamedMutex> mutex) { owned_.push_back(std::move(mutex)); }
    // The last reference may go with it: the caller keeps one of its own.
    void remove(const NamedMutex* mutex) {
        for (auto it = owned_.begin(); it != owned_.end(); ++it) {
            if (it->get() == mutex) {
                owned_.erase(it);
                return;
            }
        }
    }

private:
    std::vector<std::shared_ptr<NamedMutex>> owned_;
};

OwnedMutexes& ownedByThisThread() {
    thread_local OwnedMutexes owned;
    return owned;
}

DWORD NamedMutex::wait(DWORD milliseconds) {
    const Deadline deadline(milliseconds);
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ == self) {
        ++count_;
        return WAIT_OBJECT_0;
    }
    // One thread of the process at a time goes for the flock.
    const auto idle = [this] { return !busy_; };
    if (deadline.infinite)
        freed_.wait(lock, idle);
    else if (!freed_.wait_until(lock, deadline.at, idle))
        return WAIT_TIMEOUT;
    busy_ = true;
    lock.unlock();
    const DWORD result = lockFile(deadline);
    lock.lock();
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        busy_ = false;
        freed_.notify_one();
        return result;
    }
    owner_ = self;
    count_ = 1;
    lock.unlock();
    ownedByThisThread().add(shared_from_this());
    return result;
}

bool NamedMutex::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--count_ > 0)
            return true;
        // Emptied first: released in order, the mutex counts as not abandoned.
        // Should that fail, the next owner is told it was abandoned, no more.
        setMark(fd_, std::string());
        letGo();
    }
    ownedByThisThread().remove(this);
    return true;
}

void NamedMutex::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == std::this_thread::get_id())
        letGo();
}

void NamedMutex::letGo() {
    ::flock(fd_, LOCK_UN);
    owner_ = std::thread::id();
    count_ = 0;
    busy_ = false;
    freed_.notify_one();
}

// A handle of a named mutex: the process's object for the name, and the
// rights the handle was opened with.
class MutexHandle : public KernelObject {
public:
    MutexHandle(std::shared_ptr<NamedMutex> mutex, DWORD access) : mutex_(std::move(mutex)), access_(access) {}

    DWORD wait(DWORD milliseconds) override {
        if ((access_ & SYNCHRONIZE) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        return mutex_->wait(milliseconds);
    }

    // False, with the last error set, when the handle lacks the right or this
    // thread does not own the mutex.
    bool release() {
        if ((access_ & MUTEX_MODIFY_STATE) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return mutex_->release();
    }

private:
    const std::shared_ptr<NamedMutex> mutex_;
    const DWORD access_;
};

NamedMutex::Attempt NamedMutex::tryLockFile() {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Attempt::heldElsewhere;
        if (errno != EINTR) {
            SetLastError(errorFromErrno(errno));
            return Attempt::failed;
        }
    }
    return Attempt::taken;
}

NamedMutex::Attempt NamedMutex::lockFileBlocking() {
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            SetLastError(errorFromErrno(errno));
            return Attempt::failed;
        }
    }
    return Attempt::taken;
}

NamedMutex::Attempt NamedMutex::lockFileBy(const Deadline& deadline) {
    // flock has no time limit: look again until the deadline.
    Attempt attempt;
    while ((attempt = tryLockFile()) == Attempt::heldElsewhere && !deadline.passed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return attempt;
}

DWORD NamedMutex::lockFile(const Deadline& deadline) {
    Attempt attempt = tryLockFile();
    if (attempt == Attempt::heldElsewhere) {
        mutexContended();
        attempt = deadline.infinite ? lockFileBlocking() : lockFileBy(deadline);
    }
    switch (attempt) {
    case Attempt::taken:
        return markOwned() ? WAIT_ABANDONED : WAIT_OBJECT_0;
    case Attempt::heldElsewhere:
        return WAIT_TIMEOUT;
    case Attempt::failed:
        break;
    }
    return WAIT_FAILED;
}

bool NamedMutex::markOwned() {
    struct stat status;
    const bool abandoned = ::fstat(fd_, &status) == 0 && status.st_size > 0;
    // The mark only tells a later owner about abandonment: ownership does not
    // depend on writing it.
    setMark(fd_, std::to_string(::getpid()) + "\n");
    return abandoned;
}

// The lock file's name for a mutex name: "Local\NAME" or "NAME" gives
// "NAME.lock". False for a name that is not one plain file name.
bool lockFileName(LPCWSTR name, std::string& file) {
    static const WCHAR local[] = L"Local\\";
    const std::size_t prefix = sizeof local / sizeof local[0] - 1;
    std::wstring rest(name);
    if (rest.compare(0, prefix, local) == 0)
        rest.erase(0, prefix);
    if (rest.empty() || rest == L"." || rest == L".." || rest.find_first_of(L"\\/") != std::wstring::npos)
        return false;
    file = utf8FromUtf16(rest.c_str()) + ".lock";
    return true;
}

// Whether the open folder belongs to this user and no one else may enter it.
bool privateFolder(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

// Opens the folder at path, not following a link in its place; -1 with
// errno set when it cannot.
int openFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder of the session's named objects, open. The user's runtime
// folder, RUNTIME-ROOT/UID, when it is a folder of this user that no one
// else may enter; else SHARED/quellix-session-UID in the shared temporary
// folder, made for the user when missing and used only when it is such a
// folder itself. -1, with the last error set, when there is none.
int openSessionFolder() {
    const std::string user = std::to_string(::geteuid());
    Descriptor runtime(openFolder(runtimeRoot() + "/" + user));
    if (runtime.get() >= 0 && privateFolder(runtime.get()))
        return runtime.release();
    // Anyone may make names in the shared folder: mkdir follows no link, and
    // the folder is opened without following one.
    const std::string path = sharedTemporaryFolder() + "/quellix-session-" + user;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(errorFromErrno(errno));
        return -1;
    }
    Descriptor folder(openFolder(path));
    if (folder.get() < 0) {
        // A link or a file in the folder's place is refused like a foreign folder.
        SetLastError(errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : errorFromErrno(errno));
        return -1;
    }
    if (!privateFolder(folder.get())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return folder.release();
}

// The lock files this process has open, one object each, by file identity.
// Never destroyed: a handle may close during the static destructors.
class Registry {
public:
    // The object for the open lock file: the one the process has, else a new
    // one that takes over the descriptor.
    std::shared_ptr<NamedMutex> objectFor(Descriptor& fd, const struct stat& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = objects_.begin(); it != objects_.end();)
            it = it->second.expired() ? objects_.erase(it) : std::next(it);
        std::weak_ptr<NamedMutex>& entry = objects_[{status.st_dev, status.st_ino}];
        std::shared_ptr<NamedMutex> object = entry.lock();
        if (!object) {
            object = std::make_shared<NamedMutex>(fd.get());
            fd.release();
            entry = object;
        }
        return object;
    }

private:
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<NamedMutex>> objects_;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The process's object for the lock file, opened now if it has none; null,
// with the last error set, on failure.
std::shared_ptr<NamedMutex> openNamedMutex(const std::string& file) {
    Descriptor folder(openSessionFolder());
    if (folder.get() < 0)
        return nullptr;
    Descriptor fd(::openat(folder.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        SetLastError(errorFromErrno(errno));
        return nullptr;
    }
    return registry().objectFor(fd, status);
}

} // namespace

extern "C" HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                                        DWORD dwDesiredAccess) {
    if (failing("CreateMutexExW"))
        return nullptr;
    // Only what the system asks for: a named mutex, not owned at creation.
    if (dwFlags != 0 || lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file;
    if (!lockFileName(lpName, file)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::shared_ptr<NamedMutex> mutex = openNamedMutex(file);
    if (!mutex)
        return nullptr;
    recordMutex(win32_hooks::MutexRecord{utf8FromUtf16(lpName), dwFlags, dwDesiredAccess, lpMutexAttributes != nullptr});
    return addHandle(std::make_shared<MutexHandle>(std::move(mutex), dwDesiredAccess),
                     lpMutexAttributes != nullptr && lpMutexAttributes->bInheritHandle);
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    if (failing("ReleaseMutex"))
        return FALSE;
    auto mutex = find<MutexHandle>(hMutex);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return mutex->release() ? TRUE : FALSE;
}
