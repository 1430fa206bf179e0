#pragma once

// The PIN dialog: the outside program "Gui.bin" of the plug-in directory,
// spoken to over its standard input and output.

#include <atomic>
#include <cstdint>
#include <string>

namespace quellix {

// The number of dialogs in progress (0 or 1): a second one is refused.
extern std::atomic<int> guiRunningCount;

// Asks the user for the PIN: starts the dialog with the page's PIN (or an
// empty text) as its argument, tells it the purpose code and the
// container's display name, and returns the PIN it answers. Throws
// Exception "Gui" -12 while another dialog runs, "inputPin" with the
// dialog's non-zero status, and "loadGui" -50 for every other failure.
std::string loadGui(const std::wstring& directory, std::int32_t purpose,
                    const std::string& displayName, const std::string& pagePin);

// Removes one carriage return at the end of a line, if there is one.
void stripTrailingCr(std::string& line);

} // namespace quellix
