#include "container_lock.h"

#include "exception.h"

namespace quellix {

namespace {

// The session namespace: every process of the user's session, and no other.
const wchar_t* const containerMutexName = L"Local\\quellix-containers";

// Only what a wait and a release need. A browser may run a page's plug-in at
// low integrity beside the driver and other hosts at medium: full access to
// a mutex that a medium process made is refused to a low one (no write up),
// these rights are not, and a mutex that a low process made grants them to
// every level. So every process of the session shares the one mutex,
// whichever made it.
const DWORD containerMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

} // namespace

ContainerLock::ContainerLock() : mutex(CreateMutexExW(nullptr, containerMutexName, 0, containerMutexAccess)) {
    if (mutex == nullptr) {
        throw Exception("CreateMutexExW", failureWithoutCode);
    }
    // An owner that died left the containers as the token's own atomic calls
    // left them, and every operation checks afresh under the lock: an
    // abandoned mutex is simply taken over.
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        throw Exception("WaitForSingleObject", failureWithoutCode);
    }
}

// Released before the close: closing alone would leave the mutex owned by
// this thread, and every other process waiting, until the thread ends, which
// a browser's main thread never does.
ContainerLock::~ContainerLock() {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

} // namespace quellix
