// quellix-token: runs one token operation of the facade and prints its result.

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "exception.h"
#include "page_data.h"
#include "pkcs11.h"
#include "web_crypto_core.h"

namespace {

namespace fs = boost::filesystem;
using quellix::PagePin;
using quellix::WebCryptoCore;
using Arguments = std::vector<std::string>;

const int exitFailure = 1;
const int exitUsage = 2;

const char usageText[] =
    "usage: quellix-token [--dir DIR] [--pin PIN] COMMAND [ARG...]\n"
    "commands:\n"
    "  is-token-present\n"
    "  device-id\n"
    "  list\n"
    "  login\n"
    "  generate-key-pair NAME\n"
    "  destroy-container NAME\n"
    "  sign NAME HASH\n"
    "  hash-sign NAME DATA\n"
    "  make-session-key NAME PEER UKM\n"
    "  public-key NAME\n"
    "  import-certificate NAME CERT\n"
    "  repair KEY HASH\n";

struct UsageError {};

struct Options {
    fs::path directory;
    PagePin pin;
    std::string command;
    Arguments arguments;
};

struct Command {
    const char* name;
    std::size_t argumentCount;
    // Returns the text to print: one line, or several for a listing.
    std::function<std::string(WebCryptoCore&, const Arguments&, const PagePin&)> run;
    // Software-only commands run without loading the module.
    bool needsModule = true;
};

std::string text(bool value) {
    return value ? "true" : "false";
}

// A container name on one line that reads back: a backslash is doubled, and
// each byte that is not part of a printable character (control characters,
// C1 controls among them, and bytes that are not UTF-8) is written as \xHH.
std::string escapedName(const std::string& name) {
    std::string line;
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < name.size();) {
        wchar_t character = 0;
        const std::size_t length = std::mbrtowc(&character, name.data() + pos, name.size() - pos, &state);
        if (length == 0 || length > name.size() - pos || std::iswcntrl(static_cast<wint_t>(character))) {
            const auto byte = static_cast<unsigned char>(name[pos]);
            line += "\\x" + quellix::toHex(&byte, &byte + 1);
            state = std::mbstate_t{};
            ++pos;
        } else {
            line += character == L'\\' ? std::string("\\\\") : name.substr(pos, length);
            pos += length;
        }
    }
    return line;
}

std::string listContainers(WebCryptoCore& core) {
    const long count = core.numberOfContainers();
    std::string lines = std::to_string(count);
    for (long i = 0; i < count; ++i) {
        lines += '\n' + escapedName(core.containerName(i));
    }
    return lines;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"is-token-present", 0, [](WebCryptoCore& core, const Arguments&, const PagePin&) {
             return text(core.isTokenPresent()); }},
        {"device-id", 0, [](WebCryptoCore& core, const Arguments&, const PagePin&) {
             return core.deviceId(); }},
        {"list", 0, [](WebCryptoCore& core, const Arguments&, const PagePin&) {
             return listContainers(core); }},
        {"login", 0, [](WebCryptoCore& core, const Arguments&, const PagePin& pin) {
             core.userLoginDlg(pin);
             return text(true); }},
        {"generate-key-pair", 1, [](WebCryptoCore& core, const Arguments& a, const PagePin& pin) {
             return core.generateKeyPair(a[0], pin); }},
        {"destroy-container", 1, [](WebCryptoCore& core, const Arguments& a, const PagePin& pin) {
             core.destroyContainer(a[0], pin);
             return text(true); }},
        {"sign", 2, [](WebCryptoCore& core, const Arguments& a, const PagePin& pin) {
             return core.sign(a[0], a[1], pin); }},
        {"hash-sign", 2, [](WebCryptoCore& core, const Arguments& a, const PagePin& pin) {
             return core.hashSign(a[0], a[1], pin); }},
        {"make-session-key", 3, [](WebCryptoCore& core, const Arguments& a, const PagePin& pin) {
             return core.makeSessionKey(a[0], a[1], a[2], pin); }},
        {"public-key", 1, [](WebCryptoCore& core, const Arguments& a, const PagePin&) {
             return core.publicKey(a[0]); }},
        {"import-certificate", 2, [](WebCryptoCore& core, const Arguments& a, const PagePin&) {
             core.importCertificate(a[0], a[1]);
             return text(true); }},
        {"repair", 2, [](WebCryptoCore& core, const Arguments& a, const PagePin&) {
             return core.repair(a[0], a[1]); }, false},
    };
    return table;
}

fs::path driverDirectory() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

Options parseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--dir" || word == "--pin") {
            if (i + 1 >= argc) {
                throw UsageError();
            }
            const std::string value = argv[++i];
            if (word == "--dir") {
                options.directory = value;
            } else {
                options.pin = value;
            }
        } else if (word.size() > 1 && word[0] == '-' && word[1] == '-') {
            throw UsageError();
        } else {
            break;
        }
    }
    if (i >= argc) {
        throw UsageError();
    }
    options.command = argv[i];
    options.arguments.assign(argv + i + 1, argv + argc);
    return options;
}

const Command& findCommand(const Options& options) {
    for (const Command& command : commands()) {
        if (options.command == command.name) {
            if (options.arguments.size() != command.argumentCount) {
                throw UsageError();
            }
            return command;
        }
    }
    throw UsageError();
}

// Finalises the module however the command ends.
struct LibraryRelease {
    ~LibraryRelease() {
        try {
            quellix::Pkcs11::releaseInstance();
        } catch (...) {
        }
    }
};

// A result that cannot be written is a failure: the operation may have
// changed the token (a new key pair) and the user must learn of the loss.
int print(const std::string& result) {
    errno = 0;
    std::cout << result << '\n' << std::flush;
    if (std::cout) {
        return 0;
    }
    std::cerr << "quellix-token: cannot write the result";
    if (errno != 0) {
        std::cerr << ": " << std::strerror(errno);
    }
    std::cerr << std::endl;
    return exitFailure;
}

int run(const Options& options, const Command& command) {
    if (!command.needsModule) {
        // The facade reaches no token here, so it needs no access object.
        WebCryptoCore core(nullptr);
        return print(command.run(core, options.arguments, options.pin));
    }
    // Absolute: the PIN dialog is started from the directory after changing
    // into it, where a relative name would no longer lead to it.
    const fs::path directory = options.directory.empty() ? driverDirectory() : fs::absolute(options.directory);
    LibraryRelease release;
    WebCryptoCore core(quellix::Pkcs11::instance(directory.wstring()));
    return print(command.run(core, options.arguments, options.pin));
}

int fail(int code) {
    std::cerr << "error " << code << std::endl;
    return exitFailure;
}

} // namespace

int main(int argc, char** argv) {
    // Container names are shown as UTF-8 text, whatever the user's locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Options options;
    const Command* command = nullptr;
    try {
        options = parseOptions(argc, argv);
        command = &findCommand(options);
    } catch (const UsageError&) {
        std::cerr << usageText;
        return exitUsage;
    }
    try {
        return run(options, *command);
    } catch (const quellix::Exception& e) {
        return fail(e.code);
    } catch (const std::exception&) {
        return fail(quellix::failureWithoutCode);
    }
}
