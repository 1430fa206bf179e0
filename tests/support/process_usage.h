#pragma once

// What a process holds (threads, mappings, memory), whether one of its
// threads sleeps, and a way to make thread starts fail. A finished thread
// that nobody has joined has left /proc/self/task but keeps its stack: two
// memory mappings and its stack's address space.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace qxtest {

// A figure of the process's /proc status in its unit (kB for memory):
// "Threads", "VmSize", "VmRSS" (now), "VmHWM" (the most so far).
inline double statusFigure(const std::string& figure, pid_t process = ::getpid()) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string name; status >> name;) {
        double value = 0;
        if (name == figure + ":" && status >> value) {
            return value;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    throw std::runtime_error("the process's status shows no " + figure);
}

// Whether a thread of this process sleeps (waits in the kernel, for a lock
// or a join, say), by its kernel thread id; false once it has ended.
inline bool threadIsAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may
    // hold anything, so the last parenthesis is the one that counts.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) {
        return false; // the thread has ended
    }
    const char state = line[end + 2];
    return state == 'S' || state == 'D';
}

// The memory mappings of the process.
inline std::size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t count = 0;
    while (std::getline(maps, line)) {
        ++count;
    }
    return count;
}

// While it lives, no new thread of the process can start: the default stack
// asked for is larger than the address space, so pthread_create fails with
// EAGAIN (std::system_error, boost::thread_resource_error).
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        if (pthread_getattr_default_np(&saved) != 0) {
            throw std::runtime_error("pthread_getattr_default_np");
        }
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        const bool set = pthread_attr_setstacksize(&huge, std::size_t(1) << 48) == 0
            && pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
        if (!set) {
            pthread_attr_destroy(&saved);
            throw std::runtime_error("pthread_setattr_default_np");
        }
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    ThreadsCannotStart(const ThreadsCannotStart&) = delete;
    ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

private:
    pthread_attr_t saved;
};

} // namespace qxtest
