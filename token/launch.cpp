/*
 * Starts a child process through plain Win32 calls, with each standard stream either on an
 * anonymous pipe or absent, and wraps the result for the caller. launch makes the requested pipes.
 * win32_start then builds a quoted wide command line and a wide environment block and makes the
 * child ends inheritable. It tries CreateProcessAsUserW with a low-integrity copy of this
 * process's token, falls back to CreateProcessW, and closes the child ends either way. The process
 * handle and the parent ends go into a shared State, where WinHandle and the 4096-byte pipe
 * buffers own them.
 */
#include "launch.h"

#include <boost/system/system_error.hpp>

namespace quellix {

namespace {

// Reads GetLastError before anything else can overwrite it and throws it as a system-category code
// with the given text. Callers that must clean up first restore the value with SetLastError.
[[noreturn]] void throwLastError(const char* text) {
    const DWORD error = GetLastError();
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(error), boost::system::system_category()), text);
}

// The length of the well-formed UTF-8 sequence at `pos` and its code
// point, or 0 when the bytes there are not one.
std::size_t utf8Sequence(const std::string& text, std::size_t pos, unsigned long& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    unsigned long min;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80. Each branch
    // keeps the lead's payload bits and sets the smallest value its length may carry, so overlong
    // forms are refused below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string is not well formed, and this check also keeps
    // byte() inside the string.
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // Each continuation byte must match 10xxxxxx, and its six low bits are shifted in.
        // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(pos + i) & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF that an F4 lead can still reach, and surrogate
    // values.
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// The page's text (UTF-8) to UTF-16 units: ASCII keeps its value, UTF-8
// sequences are decoded (so that a non-ASCII PIN reaches the child intact),
// and any other byte becomes the unit of its own value.
void appendWide(std::vector<WCHAR>& out, const std::string& text) {
    for (std::size_t pos = 0; pos < text.size();) {
        unsigned long cp = static_cast<unsigned char>(text[pos]);
        // utf8Sequence may leave cp partly decoded when it fails, so the branch below restores the
        // raw byte. A lone 0xE9 thus becomes the unit 0x00E9.
        std::size_t length = cp < 0x80 ? 1 : utf8Sequence(text, pos, cp);
        if (length == 0) {
            cp = static_cast<unsigned char>(text[pos]);
            length = 1;
        }
        // Values above the BMP become a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600;
        // 0xF600>>10 is 0x3D, giving 0xD83D, and 0xF600&0x3FF is 0x200, giving 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(cp));
        }
        // Each step consumes at least one byte, so the loop always ends.
        pos += length;
    }
}

// Narrow text in the ANSI code page to UTF-16 units, as Windows converts a
// narrow environment block: the process's narrow environment is in that
// code page, not in UTF-8.
void appendWideFromAnsi(std::vector<WCHAR>& out, const std::string& text) {
    // MultiByteToWideChar cannot convert an empty input, and its zero result would be taken as a
    // failure below.
    if (text.empty())
        return;
    const int length = static_cast<int>(text.size());
    // The first call only counts units; the explicit length means no terminating NUL is counted.
    // The second call writes right after the units already in out.
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (units == 0)
        throwLastError("MultiByteToWideChar failed");
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(units));
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, out.data() + start, units) != units)
        throwLastError("MultiByteToWideChar failed");
}

// The narrow environment strings, also where UNICODE makes the plain name
// stand for the wide call.
#pragma push_macro("GetEnvironmentStrings")
#undef GetEnvironmentStrings
LPCH narrowEnvironmentStrings() { return GetEnvironmentStrings(); }
#pragma pop_macro("GetEnvironmentStrings")

// One argument as the child's command-line splitting gives it back: a
// double quote is escaped with a backslash, backslashes before it (or
// before a closing quote) are doubled, and an argument with a blank or a
// tab is enclosed in double quotes. An empty argument stays empty.
std::string quoteArgument(const std::string& argument) {
    // Only a blank or a tab makes the argument enclosed; a quote alone is escaped but not
    // enclosed.
    const bool enclose = argument.find_first_of(" \t") != std::string::npos;
    std::string out;
    std::size_t backslashes = 0;
    // backslashes counts the run just before the current character, and any other character resets
    // it. Example: a\"b becomes a\\\"b: the backslash is copied, then two more and the quote
    // follow.
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"')
                out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (!enclose)
        return out;
    out.append(backslashes, '\\');
    return '"' + out + '"';
}

// The Win32 start calls take pointers to NUL-terminated wide text, and this buffer supplies them.
std::vector<WCHAR> wideCopy(const std::wstring& text) {
    std::vector<WCHAR> copy(text.begin(), text.end());
    copy.push_back(0);
    return copy;
}

// Frees a SID that ConvertStringSidToSidW gave.
struct LocalSid {
    PSID sid = nullptr;
    ~LocalSid() {
        if (sid != nullptr)
            LocalFree(sid);
    }
};

// The first try: a copy of this process's token lowered to the low
// mandatory level. False when any step fails; nothing is reported.
bool startAtLowIntegrity(LPCWSTR application, LPWSTR commandLine, LPVOID environment,
                         LPCWSTR directory, STARTUPINFOW& startupInfo,
                         PROCESS_INFORMATION& processInformation) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, &raw))
        return false;
    WinHandle processToken(raw);
    // The token is duplicated as a primary token so that its label can change without touching
    // this process's own token.
    if (!DuplicateTokenEx(processToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                          TokenPrimary, &raw))
        return false;
    WinHandle lowToken(raw);
    LocalSid lowLevel;
    if (!ConvertStringSidToSidW(L"S-1-16-4096", &lowLevel.sid))
        return false;
    // The size given covers the structure and the SID it points to.
    TOKEN_MANDATORY_LABEL label = {};
    label.Label.Sid = lowLevel.sid;
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(lowToken.get(), TokenIntegrityLevel, &label,
                             sizeof label + GetLengthSid(lowLevel.sid)))
        return false;
    // bInheritHandles is TRUE so the child receives the ends marked inheritable. The block is
    // wide, hence CREATE_UNICODE_ENVIRONMENT.
    return CreateProcessAsUserW(lowToken.get(), application, commandLine, nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT, environment, directory, &startupInfo,
                                &processInformation) != FALSE;
}

// The child's end of a pipe made inheritable, or INVALID_HANDLE_VALUE.
HANDLE inheritable(const WinHandle& end) {
    // A stream that is not captured has no child end, so the child gets INVALID_HANDLE_VALUE in
    // that slot.
    if (!end)
        return INVALID_HANDLE_VALUE;
    // Inheritance is switched on only for the child's ends and only here. The parent ends are
    // never marked.
    if (!SetHandleInformation(end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        throwLastError("SetHandleInformation failed");
    return end.get();
}

// A new pipe that neither end of which is inheritable.
void createPipe(WinHandle& readEnd, WinHandle& writeEnd) {
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    // Both ends start non-inheritable; win32_start marks the child's end alone.
    attributes.bInheritHandle = FALSE;
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0))
        throwLastError("CreatePipe failed");
    readEnd = WinHandle(read);
    writeEnd = WinHandle(write);
}

} // namespace

// A self-move does nothing. Otherwise the current handle is closed first and other is left empty.
WinHandle& WinHandle::operator=(WinHandle&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

HANDLE WinHandle::release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
}

// An empty wrapper counts as success.
bool WinHandle::reset() {
    if (handle_ == nullptr)
        return true;
    return CloseHandle(release()) != FALSE;
}

PipeOutputBuf::PipeOutputBuf(WinHandle handle) : handle_(std::move(handle)) {
    // The whole array is the put area; overflow and sync empty it again.
    setp(buffer_, buffer_ + sizeof buffer_);
}

// When the area is full, the buffer is written out first and then ch goes into the reset area. eof
// only flushes. A failed write returns eof, which fails the stream.
PipeOutputBuf::int_type PipeOutputBuf::overflow(int_type ch) {
    if (sync() != 0)
        return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int PipeOutputBuf::sync() {
    const DWORD pending = static_cast<DWORD>(pptr() - pbase());
    if (pending == 0)
        return 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(handle_.get(), pbase(), pending, &written, nullptr);
    // The put area is reset even after a failed write, so unwritten bytes are dropped, not
    // retried.
    setp(buffer_, buffer_ + sizeof buffer_);
    return ok && written == pending ? 0 : -1;
}

PipeInputBuf::PipeInputBuf(WinHandle handle) : handle_(std::move(handle)) {
    setg(buffer_, buffer_, buffer_);
}

// Returns the current character while bytes remain. Otherwise ReadFile blocks until data arrives;
// once the write end is closed, the call fails and the stream ends.
PipeInputBuf::int_type PipeInputBuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    DWORD read = 0;
    if (!ReadFile(handle_.get(), buffer_, sizeof buffer_, &read, nullptr) || read == 0)
        return traits_type::eof();
    // The get area becomes exactly the bytes read.
    setg(buffer_, buffer_, buffer_ + read);
    return traits_type::to_int_type(*gptr());
}

// The base is built without a buffer because buf_ is constructed after it. rdbuf attaches buf_
// afterwards and clears the state.
PipeOutputStream::PipeOutputStream(WinHandle handle)
    : std::ostream(nullptr), buf_(std::move(handle)) {
    rdbuf(&buf_);
}

void PipeOutputStream::close() {
    // Pending bytes are flushed before the handle closes. Closing the write end gives the child
    // end of input.
    buf_.pubsync();
    buf_.closeHandle();
}

PipeInputStream::PipeInputStream(WinHandle handle)
    : std::istream(nullptr), buf_(std::move(handle)) {
    rdbuf(&buf_);
}

void PipeInputStream::close() { buf_.closeHandle(); }

// Streams of an uncaptured standard stream wrap an empty handle.
struct child::State {
    State(DWORD id, WinHandle process, WinHandle stdinWrite, WinHandle stdoutRead,
          WinHandle stderrRead)
        : id(id), process(std::move(process)), in(std::move(stdinWrite)),
          out(std::move(stdoutRead)), err(std::move(stderrRead)) {}
    DWORD id;
    WinHandle process;
    PipeOutputStream in;
    PipeInputStream out;
    PipeInputStream err;
};

// State lives at one address, so references returned by the getters stay valid for every copy of
// child.
child::child(DWORD id, WinHandle process, WinHandle stdinWrite, WinHandle stdoutRead,
             WinHandle stderrRead)
    : state_(std::make_shared<State>(id, std::move(process), std::move(stdinWrite),
                                     std::move(stdoutRead), std::move(stderrRead))) {}

DWORD child::get_id() const { return state_->id; }
PipeOutputStream& child::get_stdin() { return state_->in; }
PipeInputStream& child::get_stdout() { return state_->out; }
PipeInputStream& child::get_stderr() { return state_->err; }

// Only WAIT_FAILED counts as an error.
DWORD child::wait() {
    if (WaitForSingleObject(state_->process.get(), INFINITE) == WAIT_FAILED)
        throwLastError("WaitForSingleObject failed");
    DWORD code = 0;
    if (!GetExitCodeProcess(state_->process.get(), &code))
        throwLastError("GetExitCodeProcess failed");
    return code;
}

// Each argument is quoted as narrow text, widened as UTF-8 and joined by single blanks. Example:
// {"a b", "c"} gives "a b" c and a NUL.
std::vector<WCHAR> makeCommandLine(const std::vector<std::string>& arguments) {
    std::vector<WCHAR> line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        appendWide(line, quoteArgument(arguments[i]));
        if (i + 1 < arguments.size())
            line.push_back(L' ');
    }
    line.push_back(0);
    return line;
}

// Entries come in the map's order of names, each name=value ending in a NUL. The two final NULs
// make an empty map still a valid block.
std::vector<WCHAR> makeEnvironmentBlock(const Environment& environment) {
    std::vector<WCHAR> block;
    for (const auto& entry : environment) {
        appendWideFromAnsi(block, entry.first + "=" + entry.second);
        block.push_back(0);
    }
    block.push_back(0);
    block.push_back(0);
    return block;
}

// Strings frees the block on every exit, including the throw below.
Environment copyProcessEnvironment() {
    struct Strings {
        LPCH block = narrowEnvironmentStrings();
        ~Strings() {
            if (block != nullptr)
                FreeEnvironmentStringsA(block);
        }
    } strings;
    if (strings.block == nullptr)
        throwLastError("GetEnvironmentStrings failed");
    Environment environment;
    // The block is a run of NUL-terminated entries ended by an empty one. Each step skips one
    // entry and its NUL.
    for (const CHAR* entry = strings.block; *entry != '\0';) {
        const std::string text(entry);
        entry += text.size() + 1;
        // A hidden per-drive directory ("=C:=C:\...") gets the empty name.
        const std::size_t equals = text.find('=');
        // An entry without '=' gets an empty value.
        if (equals == std::string::npos)
            environment.emplace(text, std::string());
        else
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

PROCESS_INFORMATION win32_start(const std::wstring& executable,
                                const std::vector<std::string>& arguments,
                                const Environment& environment, WinHandle stdinEnd,
                                WinHandle stdoutEnd, WinHandle stderrEnd,
                                const std::wstring& workDirectory,
                                const STARTUPINFOW& startupInfo) {
    // The caller's STARTUPINFOW is copied so the handles can be set without changing it.
    STARTUPINFOW info = startupInfo;
    info.dwFlags |= STARTF_USESTDHANDLES;
    info.hStdInput = inheritable(stdinEnd);
    info.hStdOutput = inheritable(stdoutEnd);
    info.hStdError = inheritable(stderrEnd);

    // The buffers outlive both start attempts, which read the same ones.
    std::vector<WCHAR> commandLine = makeCommandLine(arguments);
    const std::vector<WCHAR> application = wideCopy(executable);
    const std::vector<WCHAR> directory = wideCopy(workDirectory);
    std::vector<WCHAR> block = makeEnvironmentBlock(environment);

    PROCESS_INFORMATION processInformation = {};
    // Any failure in the low-integrity start falls through to an ordinary start with the same
    // buffers and handles.
    bool started = startAtLowIntegrity(application.data(), commandLine.data(), block.data(),
                                       directory.data(), info, processInformation);
    if (!started) {
        // At the plug-in's own level.
        started = CreateProcessW(application.data(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, block.data(), directory.data(), &info,
                                 &processInformation) != FALSE;
    }
    // The error is saved before the ends are closed and restored just before throwing.
    const DWORD error = GetLastError();
    // The parent must drop its copies of the child ends, whatever the outcome; otherwise its reads
    // never see end of file when the child exits.
    stderrEnd.reset();
    stdoutEnd.reset();
    stdinEnd.reset();
    if (!started) {
        SetLastError(error);
        throwLastError("boost::process::detail::win32_start: CreateProcessAsUser failed");
    }
    return processInformation;
}

child launch(const std::wstring& executable, const std::vector<std::string>& arguments,
             const LaunchContext& context) {
    // An end stays empty when its stream is not captured, and empty handles pass through
    // win32_start and child.
    WinHandle stdinChild, stdinParent, stdoutChild, stdoutParent, stderrChild, stderrParent;
    if (context.stdinBehaviour == StreamBehaviour::capture)
        createPipe(stdinChild, stdinParent);
    if (context.stdoutBehaviour == StreamBehaviour::capture)
        createPipe(stdoutParent, stdoutChild);
    if (context.stderrBehaviour == StreamBehaviour::capture)
        createPipe(stderrParent, stderrChild);

    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof startupInfo;
    const PROCESS_INFORMATION started =
        win32_start(executable, arguments, context.environment, std::move(stdinChild),
                    std::move(stdoutChild), std::move(stderrChild), context.workDirectory,
                    startupInfo);
    // The process handle is owned at once, so a failed close of the unneeded thread handle does
    // not leak it.
    WinHandle process(started.hProcess);
    if (!CloseHandle(started.hThread))
        throwLastError("boost::process::launch: CloseHandle failed");
    return child(started.dwProcessId, std::move(process), std::move(stdinParent),
                 std::move(stdoutParent), std::move(stderrParent));
}

} // namespace quellix
