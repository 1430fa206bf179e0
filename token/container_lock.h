#pragma once

#include <boost/noncopyable.hpp>

#include "win32.h"

namespace quellix {

// Held while a token's containers are checked and then changed. Every
// process of the plug-in (a host per page, the driver, both libraries) uses
// the one token, and the access object's lock keeps out only the threads of
// its own process: without this lock another process could create or
// destroy the same container between the existence check and the change.
// A named mutex of the user's session, shared by its processes at every
// integrity level, owned from construction to destruction; one abandoned by
// a process that died is taken over.
class ContainerLock : private boost::noncopyable {
public:
    // Waits without time-out. A mutex that cannot be opened or waited for
    // fails the operation: Exception ("CreateMutexExW" or
    // "WaitForSingleObject", -53).
    ContainerLock();
    // Releases and closes the mutex; never throws.
    ~ContainerLock();

private:
    HANDLE mutex;
};

} // namespace quellix
