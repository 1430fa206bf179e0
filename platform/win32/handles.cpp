// The handle table, and the calls that work on any handle.

#include <unistd.h>

#include "standin.h"

using namespace win32_standin;

namespace win32_standin {

namespace {

// Handle values are multiples of four, as on Windows, and never reused, so
// a stale handle is reported rather than hitting a newer object.
std::uintptr_t nextHandle = 4;

} // namespace

// The descriptor is closed when the object dies, which is once the last shared reference, in the
// table or held by a caller, goes.
PipeEnd::~PipeEnd() { ::close(fd); }

// The default for objects that cannot be waited on. Classes such as the mutex handle override it.
DWORD KernelObject::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

// Allocated and never freed, so the lock stays usable while static destructors still close
// handles.
std::mutex& handleMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<HANDLE, HandleEntry>& handleEntries() {
    static auto* entries = new std::map<HANDLE, HandleEntry>;
    return *entries;
}

// Handles run 4, 8, 12 and so on. The value is taken and the entry stored under one lock, so two
// threads never get the same handle.
HANDLE addHandle(std::shared_ptr<KernelObject> object, bool inheritable) {
    std::lock_guard<std::mutex> lock(handleMutex());
    HANDLE handle = reinterpret_cast<HANDLE>(nextHandle);
    nextHandle += 4;
    handleEntries().emplace(handle, HandleEntry{std::move(object), inheritable});
    return handle;
}

// Returns a shared reference, so the object stays alive after the lock drops, even if CloseHandle
// removes its entry meanwhile.
std::shared_ptr<KernelObject> findObject(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handleMutex());
    auto it = handleEntries().find(handle);
    return it == handleEntries().end() ? nullptr : it->second.object;
}

} // namespace win32_standin

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (failing("CloseHandle"))
        return FALSE;
    // The current-process handle is never in the table; closing it succeeds and does nothing.
    if (hObject == currentProcess())
        return TRUE;
    std::shared_ptr<KernelObject> object; // released after the table's lock
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        auto it = handleEntries().find(hObject);
        if (it == handleEntries().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second.object);
        handleEntries().erase(it);
    }
    return TRUE;
}

extern "C" BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    if (failing("SetHandleInformation"))
        return FALSE;
    std::lock_guard<std::mutex> lock(handleMutex());
    auto it = handleEntries().find(hObject);
    if (it == handleEntries().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the inherit bit is honoured. A mask without it changes nothing, yet the call still
    // succeeds.
    if (dwMask & HANDLE_FLAG_INHERIT)
        it->second.inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (failing("WaitForSingleObject"))
        return WAIT_FAILED;
    auto object = findObject(hHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The wait runs without the table lock, so a long wait does not hold up other handle calls.
    // The shared reference keeps the object alive if its handle is closed meanwhile.
    return object->wait(dwMilliseconds);
}

namespace win32_hooks {

// The number of table entries, which lets tests check that every handle they opened was closed.
unsigned openHandles() {
    std::lock_guard<std::mutex> lock(handleMutex());
    return static_cast<unsigned>(handleEntries().size());
}

} // namespace win32_hooks
