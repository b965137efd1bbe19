// Runs one test of this test program again in a child process with an
// environment of its own, for tests of what a process reads from its
// environment once (the worker pool's settings) or of loops that must end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace splat::test {

// Starts this program with only the test `filter` (a --gtest_filter value),
// its standard output on /dev/null, and the parent's environment less the
// entries that `drop` refuses, plus `extra` ("NAME=value"). Returns the
// child's wait status, or -1 when it could not be started.
inline int rerun_in_child(const std::string& filter, const std::vector<std::string>& extra,
                          const std::function<bool(const std::string&)>& drop = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (!drop || !drop(*e)) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> env;
    for (std::string& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filter_arg.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    const int spawned = posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

}  // namespace splat::test
