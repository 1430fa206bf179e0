#pragma once

#include "slot.h"

#include <string>

namespace softtoken {

// The persistent store: one JSON file holding the slots, their tokens and the
// token objects. It is replaced atomically (a new file, then a rename), so a
// reader never sees half a store.

// QX_SOFTTOKEN_STORE, else "softtoken.json" beside the module file.
std::string storePath();

// A missing file gives the default device (one slot with the default token).
// An unreadable or corrupt file gives false, and the reason on standard error.
bool loadStore(Device& device);
// False, with the reason on standard error, when the file cannot be written.
// killBeforeRename is a test hook: SIGKILL once the new file is written.
bool saveStore(const Device& device, bool killBeforeRename = false);

} // namespace softtoken
