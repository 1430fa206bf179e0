#pragma once

// Test controls of the POSIX stand-in for the Windows API: injected
// failures, call counts and what the last process start was asked.

#include <functional>
#include <string>
#include <vector>

#include "win32.h"

namespace win32_hooks {

// Makes the nth call of `function` from now on (1: the very next one) and
// the count - 1 calls after it fail with `error` as the last error; count 0
// makes every call from the nth on fail. Names are the API's ("CreatePipe").
void failCall(const std::string& function, DWORD error, unsigned nth = 1, unsigned count = 1);

// Clears the injected failures, the counters, the random queue, the records
// of the last start and the last mutex and the mutex action, and goes back
// to the UTF-8 code page, to "/run/user" as the runtime root and to "/tmp" as
// the shared temporary folder.
void reset();

// The code page of the narrow calls (GetEnvironmentStrings, CP_ACP) from
// now on: CP_UTF8 at start and after reset, or 1251 (Cyrillic), the other
// one the stand-in knows, to play a system whose narrow text is not UTF-8.
void setAnsiCodePage(UINT codePage);

// Calls of `function` since the last reset, failed ones included.
unsigned callCount(const std::string& function);

// The next CryptGenRandom calls return these buffers, one per call, in
// order; a short buffer is topped up from the system's random source.
void queueRandomBytes(const std::vector<unsigned char>& bytes);

// CryptoAPI contexts acquired and released since the last reset.
unsigned acquiredContexts();
unsigned releasedContexts();

// Handles open right now (pipe ends, processes, threads, tokens), and
// memory blocks given out by ConvertStringSidToSidW and not yet freed.
unsigned openHandles();
unsigned localAllocations();

// What the last successful process start was given.
struct StartRecord {
    DWORD integrityLevel = 0; // mandatory-label RID: 0x1000 low, 0x2000 medium
    bool asUser = false;      // CreateProcessAsUserW rather than CreateProcessW
    std::string application;
    std::vector<std::string> arguments; // the command line split into argv
    std::vector<std::string> environment; // "name=value" as the child got them
    std::string workDirectory;
    DWORD startupFlags = 0;
    bool hasStdInput = false; // whether the child got each standard stream
    bool hasStdOutput = false;
    bool hasStdError = false;
};
StartRecord lastStart();

// The integrity level of the last successful start (0 when none since reset).
DWORD lastStartIntegrityLevel();

// What the last successful CreateMutexExW was given.
struct MutexRecord {
    std::string name; // as UTF-8
    DWORD flags = 0;
    DWORD access = 0; // the rights asked for, which its handle then has
    bool hasAttributes = false;
};
MutexRecord lastMutex();

// Runs `action` each time a wait for a named mutex finds it owned by another
// process, just before the wait blocks (an empty action: nothing). Lets a
// test know that a process waits for the mutex without timing it.
void onMutexContended(std::function<void()> action);

// Where the named mutexes of the session live: the user's runtime folder,
// "UID" in the runtime root ("/run/user" at start and after reset), when it
// is a folder of the user's own closed to others; else the folder
// "quellix-session-UID" made in the shared temporary folder ("/tmp" at start
// and after reset).
void setRuntimeRoot(const std::string& folder);
void setSharedTemporaryFolder(const std::string& folder);

} // namespace win32_hooks
