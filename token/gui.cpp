/*
 * Runs the PIN dialog as a child process and allows only one at a time. loadGui claims the global
 * count with a compare-and-swap from 0 to 1, and a RunningDialog guard lowers it again on every
 * way out. askDialog launches Gui.bin from the given directory, writes the purpose and the display
 * name as lines to its input, and reads a status line, then a PIN line when the status is 0.
 * Failures that are not Exception, such as a stream error or an unparsable status, become
 * Exception "loadGui" -50.
 */
#include "gui.h"

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include "exception.h"
#include "launch.h"

namespace quellix {

std::atomic<int> guiRunningCount(0);

namespace {

// Lowers the count on every way out of a dialog.
struct RunningDialog {
    RunningDialog() = default;
    RunningDialog(const RunningDialog&) = delete;
    RunningDialog& operator=(const RunningDialog&) = delete;
    ~RunningDialog() { --guiRunningCount; }
};

std::wstring dialogPath(const std::wstring& directory) {
    const wchar_t separator = static_cast<wchar_t>(boost::filesystem::path::preferred_separator);
    std::wstring path = directory;
    // A separator is added only when the directory does not already end in one or in '/'; an empty
    // directory yields the bare name "Gui.bin".
    if (!path.empty() && path.back() != separator && path.back() != L'/')
        path += separator;
    return path + L"Gui.bin";
}

std::string askDialog(const std::wstring& directory, std::int32_t purpose,
                      const std::string& displayName, const std::string& pagePin) {
    LaunchContext context;
    context.stdinBehaviour = StreamBehaviour::capture;
    context.stdoutBehaviour = StreamBehaviour::capture;
    context.stderrBehaviour = StreamBehaviour::close;
    context.environment = copyProcessEnvironment();
    context.workDirectory = directory;

    child dialog = launch(dialogPath(directory), {"Gui", pagePin}, context);
    PipeOutputStream& request = dialog.get_stdin();
    PipeInputStream& answer = dialog.get_stdout();
    // With these bits set, a dialog that exits before answering makes getline throw, and loadGui
    // turns that into -50.
    request.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    answer.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);

    request << purpose << '\n' << std::flush;
    request << displayName << '\n' << std::flush;
    request.close();

    std::string line;
    std::getline(answer, line);
    stripTrailingCr(line);
    const std::int32_t status = boost::lexical_cast<std::int32_t>(line);
    if (status != 0)
        throw Exception("inputPin", status);

    std::getline(answer, line);
    answer.close();
    dialog.wait();
    stripTrailingCr(line);
    return line;
}

} // namespace

void stripTrailingCr(std::string& line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

std::string loadGui(const std::wstring& directory, std::int32_t purpose,
                    const std::string& displayName, const std::string& pagePin) {
    // The caller's PKCS#11 lock already keeps dialogs apart; the count is
    // atomic so that the check and the raise are one step regardless.
    int idle = 0;
    if (!guiRunningCount.compare_exchange_strong(idle, 1))
        throw Exception("Gui", -12);
    // Constructed only after the count was raised, so a refused call never lowers it.
    RunningDialog running;
    try {
        return askDialog(directory, purpose, displayName, pagePin);
    } catch (const Exception&) {
        throw;
    } catch (...) {
        throw Exception("loadGui", -50);
    }
}

} // namespace quellix
