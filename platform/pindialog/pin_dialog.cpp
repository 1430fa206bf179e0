// "Gui.bin": asks for the token's PIN on the controlling terminal.
//
// Reads two lines from standard input, the purpose code and the
// container's display name, and answers on standard output with a status
// line and, when the status is 0, the PIN line. A PIN given as the second
// argument is answered at once; otherwise the PIN is typed on the terminal
// with echo off. Statuses: 0 PIN follows, 1 cancelled by the user, 2 no
// terminal to ask on (none, or not in its foreground), 3 malformed request
// (fewer than two lines, or a page PIN with a line break).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iostream>
#include <string>

namespace {

enum Status { pinFollows = 0, cancelled = 1, noTerminal = 2, badRequest = 3 };

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

int answer(Status status, const std::string& pin = std::string()) {
    std::cout << status << '\n';
    if (status == pinFollows)
        std::cout << pin << '\n';
    std::cout.flush();
    return std::cout ? status : 1;
}

std::string reason(const std::string& purpose) {
    if (purpose == "0") return "to log in to the token";
    if (purpose == "1") return "for signing";
    if (purpose == "2") return "for key-pair generation";
    if (purpose == "3") return "to destroy a key container";
    if (purpose == "4") return "for session-key derivation";
    return "for a token operation";
}

// The page chose the container name: keep terminal controls out of it.
// Each control character (C0, DEL and C1 alike) and each byte that is not
// UTF-8 becomes '?'; the terminal obeys them all.
std::string printable(const std::string& text) {
    std::string out;
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < text.size();) {
        wchar_t c = 0;
        const std::size_t length = std::mbrtowc(&c, text.data() + pos, text.size() - pos, &state);
        if (length == 0 || length > text.size() - pos) {
            out += '?';
            state = std::mbstate_t{};
            ++pos;
            continue;
        }
        out += std::iswcntrl(static_cast<wint_t>(c)) ? std::string("?") : text.substr(pos, length);
        pos += length;
    }
    return out;
}

// A PIN with a line break would be cut at it by the line protocol, and a
// different PIN would reach the token.
bool holdsLineBreak(const std::string& pin) {
    return pin.find_first_of("\r\n") != std::string::npos;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The controlling terminal with echo off while the PIN is typed; the
// settings come back on every way out, an interrupt included.
class Terminal {
public:
    Terminal() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ >= 0 && tcgetattr(fd_, &saved_) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Terminal() {
        if (fd_ < 0)
            return;
        if (echoOff_) {
            tcsetattr(fd_, TCSAFLUSH, &saved_);
            writeAll(fd_, "\n");
        }
        close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Only the terminal's foreground may ask: a background job would be
    // stopped when it turned echo off, and the operation would wait for it.
    bool available() const { return fd_ >= 0 && tcgetpgrp(fd_) == getpgrp(); }

    // False when the user cancels: end of input or an interrupt.
    bool readSecret(const std::string& prompt, std::string& secret) {
        // Echo goes off before the prompt shows, dropping type-ahead, so
        // that everything typed after the prompt is read unseen.
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
            return false;
        echoOff_ = true;
        if (!writeAll(fd_, prompt))
            return false;
        char c;
        for (;;) {
            // Interrupts are blocked except while waiting here, so one that
            // comes at any moment ends the wait.
            pollfd ready{fd_, POLLIN, 0};
            if (ppoll(&ready, 1, nullptr, &waitMask_) < 0) {
                if (errno == EINTR && !interrupted)
                    continue;
                return false;
            }
            const ssize_t n = read(fd_, &c, 1);
            if (n < 0 && errno == EINTR && !interrupted)
                continue;
            if (n <= 0 || interrupted)
                return false;
            if (c == '\n')
                return true;
            secret += c;
        }
    }

    void setWaitMask(const sigset_t& mask) { waitMask_ = mask; }

private:
    int fd_;
    termios saved_{};
    bool echoOff_ = false;
    sigset_t waitMask_{};
};

// Catches the interrupts and blocks them; returns the mask to wait with.
sigset_t catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(sig, &action, nullptr);
        sigaddset(&interrupts, sig);
    }
    signal(SIGTSTP, SIG_IGN);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &interrupts, &waitMask);
    return waitMask;
}

void wipe(std::string& secret) {
    volatile char* p = secret.empty() ? nullptr : &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

} // namespace

int main(int argc, char** argv) {
    // The display name is UTF-8, whatever the user's locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string purpose;
    std::string displayName;
    if (!std::getline(std::cin, purpose) || !std::getline(std::cin, displayName))
        return answer(badRequest);
    if (!purpose.empty() && purpose.back() == '\r')
        purpose.pop_back();
    if (!displayName.empty() && displayName.back() == '\r')
        displayName.pop_back();

    if (argc >= 2 && argv[1][0] != '\0')
        return holdsLineBreak(argv[1]) ? answer(badRequest) : answer(pinFollows, argv[1]);

    const sigset_t waitMask = catchInterrupts();
    std::string pin;
    bool entered;
    {
        Terminal terminal;
        if (!terminal.available())
            return answer(noTerminal);
        terminal.setWaitMask(waitMask);
        std::string prompt = "Token PIN " + reason(purpose);
        if (!displayName.empty())
            prompt += ", container \"" + printable(displayName) + "\"";
        entered = terminal.readSecret(prompt + ": ", pin);
    }
    if (!entered) {
        wipe(pin);
        return answer(cancelled);
    }
    const int status = answer(pinFollows, pin);
    wipe(pin);
    return status;
}
