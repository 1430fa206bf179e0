#include "container_lock.h"

#include "exception.h"

namespace quellix {

namespace {

// The session namespace: every process of the user's session, and no other.
const wchar_t* const containerMutexName = L"Local\\quellix-containers";

// A failure that carries no code of its own.
const int failureWithoutCode = -53;

} // namespace

ContainerLock::ContainerLock() : mutex(CreateMutexW(nullptr, FALSE, containerMutexName)) {
    if (mutex == nullptr) {
        throw Exception("CreateMutexW", failureWithoutCode);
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

ContainerLock::~ContainerLock() {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

} // namespace quellix
