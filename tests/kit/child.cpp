#include "child.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {

void WriteAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

} // namespace

std::string InChild(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::string("child failed: pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::string("child failed: fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        close(fds[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception &e) {
            answer = std::string("child failed: ") + e.what();
        }
        WriteAll(fds[1], answer);
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: status " + std::to_string(status);
    return answer;
}

std::string InPrivateMounts(const std::function<std::string()> &body)
{
    return InChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no-namespace: unshare: ") + std::strerror(errno);
        // Without this, mounts made here would propagate back to the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no-namespace: make private: ") + std::strerror(errno);
        return body();
    });
}

std::string AsUser(unsigned uid, unsigned gid, const std::function<std::string()> &body)
{
    return InChild([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            return std::string("child failed: drop credentials: ") + std::strerror(errno);
        return body();
    });
}

bool CanChangeSystemState()
{
    return geteuid() == 0;
}

} // namespace testkit
