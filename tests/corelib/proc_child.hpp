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

namespace proctest {

// Runs fn in a forked child (ended by an alarm if it hangs) and returns the text it wrote,
// followed by "exit=<status>" or "signal=<n>".
inline std::string InChildText(const std::function<void(std::string &)> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(60);
        std::string out;
        fn(out);
        const char *p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text + (WIFEXITED(status) ? "exit=" + std::to_string(WEXITSTATUS(status))
                                     : "signal=" + std::to_string(WTERMSIG(status)));
}

// "r,e,s" of the user and group IDs, as "u=0,1,0 g=0,1,0".
inline std::string Ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    return "u=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
           " g=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg);
}

} // namespace proctest
