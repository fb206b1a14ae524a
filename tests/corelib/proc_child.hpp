// Helpers of the process tests: the probe program's report and forked children.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "testkit.hpp"

namespace proctest {

// The probe program built with the tests (tests/probe).
inline const char *ProbePath()
{
    return QLIBC_TEST_PROBE;
}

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

// Runs fn in a forked child; a child that hangs is ended by an alarm. fn's result, or -1 with
// a test failure when the child did not answer.
inline int InChild(const std::function<int()> &fn)
{
    const std::string answer = testkit::InChild([&fn] {
        alarm(60);
        return std::to_string(fn());
    });
    try {
        return std::stoi(answer);
    } catch (const std::exception &) {
        ADD_FAILURE() << answer;
        return -1;
    }
}

// Reads a descriptor to its end and closes it.
inline std::string ReadToEnd(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        s.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
    return s;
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
