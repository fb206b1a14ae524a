// Helpers of the process tests: the probe program's report and forked children.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testkit.hpp"

namespace proctest {

// The probe program built with the tests (tests/probe).
inline const char *ProbePath() { return QLIBC_TEST_PROBE; }

// The probe's "key=value" report lines.
class ProbeReport {
public:
    explicit ProbeReport(const std::string &text)
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                values_.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    static ProbeReport FromFile(const std::string &path)
    {
        return ProbeReport(testkit::ReadFile(path));
    }
    // The only value of a key, or "<missing>" / "<several>".
    std::string one(const std::string &key) const
    {
        auto n = values_.count(key);
        return n == 1 ? values_.find(key)->second : n ? "<several>" : "<missing>";
    }
    std::vector<std::string> all(const std::string &key) const
    {
        std::vector<std::string> out;
        for (auto [it, end] = values_.equal_range(key); it != end; ++it)
            out.push_back(it->second);
        return out;
    }
    bool empty() const { return values_.empty(); }

private:
    std::multimap<std::string, std::string> values_;
};

// Runs fn in a forked child that ends with _exit of its result; a child that hangs is ended by
// an alarm. The child's exit status, or 1000 + the signal that ended it.
inline int InChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(fn());
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Reads a whole stream.
inline std::string ReadAll(FILE *fp)
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    return s;
}

} // namespace proctest

namespace proctest {

// In a forked child: becomes nobody for good and may start no process, so the next fork fails
// (root is exempt from the process limit, nobody is not). False when that cannot be set up.
inline bool LoseTheRightToFork()
{
    const gid_t none = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(none, none, none) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
        return false;
    struct rlimit zero = {0, 0};
    return setrlimit(RLIMIT_NPROC, &zero) == 0;
}

// Descriptors open in this process, for leak checks.
inline int CountOpenFds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

} // namespace proctest
