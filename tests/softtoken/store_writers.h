#pragma once

// Runs the store writer (store_writer.cpp) as processes of their own on a
// module and on the store of this process's environment.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

struct WriterRun {
    int status = -1; // the wait status
    std::vector<std::string> lines; // the steps acknowledged, as printed

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// One writer per list of steps, all started before any is waited for; the
// writers' output goes to files in outputDirectory.
inline std::vector<WriterRun> runStoreWriters(const std::string& modulePath,
    const std::vector<std::vector<std::string>>& steps, const std::string& outputDirectory)
{
    std::vector<pid_t> pids;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<std::string> args = {QX_STORE_WRITER, modulePath};
        args.insert(args.end(), steps[i].begin(), steps[i].end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        outputs.push_back(outputDirectory + "/writer-" + std::to_string(i) + ".out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    std::vector<WriterRun> runs(steps.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] < 0)
            continue;
        while (waitpid(pids[i], &runs[i].status, 0) < 0 && errno == EINTR) {
        }
        std::ifstream in(outputs[i]);
        for (std::string line; std::getline(in, line);)
            runs[i].lines.push_back(line);
        unlink(outputs[i].c_str());
    }
    return runs;
}

inline WriterRun runStoreWriter(const std::string& modulePath, const std::vector<std::string>& steps,
    const std::string& outputDirectory)
{
    return runStoreWriters(modulePath, {steps}, outputDirectory).front();
}
