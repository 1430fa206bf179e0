#pragma once

// A temporary directory for one test, with QX_FIXTURE_LOG naming the fixture
// plug-in's log inside it for as long as the test runs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class FixtureLog {
public:
    FixtureLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-host-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        directory = pattern;
        path = directory + "/fixture.log";
        setenv("QX_FIXTURE_LOG", path.c_str(), 1);
    }
    ~FixtureLog() {
        unsetenv("QX_FIXTURE_LOG");
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    FixtureLog(const FixtureLog&) = delete;
    FixtureLog& operator=(const FixtureLog&) = delete;

    std::vector<std::string> lines() const {
        std::ifstream file(path);
        std::vector<std::string> all;
        for (std::string line; std::getline(file, line);) {
            all.push_back(line);
        }
        return all;
    }

    // The lines that begin with one of the prefixes, in order.
    std::vector<std::string> linesStartingWith(const std::vector<std::string>& prefixes) const {
        std::vector<std::string> chosen;
        for (const std::string& line : lines()) {
            const bool wanted = std::any_of(prefixes.begin(), prefixes.end(),
                [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; });
            if (wanted) {
                chosen.push_back(line);
            }
        }
        return chosen;
    }

    std::string directory;
    std::string path;
};
