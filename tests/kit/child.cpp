/*
 * Forks a child that runs a callable and sends its returned text back through a pipe. The parent
 * reads until the pipe closes, optionally bounded by a monotonic deadline, then reaps the child
 * and turns an abnormal or nonzero exit into a "child failed:" text. InPrivateMounts and AsUser do
 * their namespace or credential setup inside the body, so only the child changes state. WaitWithin
 * bounds a wait on a child the caller forked itself.
 */
#include "child.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {

// A write error other than EINTR, or a zero-byte write, drops the rest silently, so the parent
// sees a shortened answer.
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

// Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0; -1 when there is no bound.
int MillisecondsLeft(const timespec *deadline)
{
    if (!deadline)
        return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: deadline 5.200 s, now 3.900 s gives 2000 + (-700) = 1300 ms; a negative nanosecond
    // difference is offset by the seconds term.
    const long long left =
        (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000LL;
    // Clamped at 0, so a passed deadline makes poll return at once rather than wait forever as
    // with -1.
    return left > 0 ? static_cast<int>(left) : 0;
}

timespec DeadlineIn(int seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    return deadline;
}

std::string RunInChild(const timespec *deadline, const std::function<std::string()> &body)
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
        // An exception derived from std::exception becomes the answer text; any other exception
        // ends the child abnormally, which the status check below reports.
        try {
            answer = body();
        } catch (const std::exception &e) {
            answer = std::string("child failed: ") + e.what();
        }
        WriteAll(fds[1], answer);
        // _exit skips exit handlers and stdio flushing, so buffers copied from the parent are not
        // written a second time.
        _exit(0);
    }
    // Without closing this write end the parent would hold the pipe open itself and read would
    // never see end of file.
    close(fds[1]);
    std::string answer;
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Killed and reaped so no zombie is left; the partial answer is kept in the message.
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close(fds[0]);
            return "child failed: no answer within the bound (blocked?), after: " + answer;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal or nonzero exit gives the raw wait status instead of whatever partial answer
    // arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: status " + std::to_string(status);
    return answer;
}

} // namespace

std::string InChild(const std::function<std::string()> &body)
{
    return RunInChild(nullptr, body);
}

std::string InChildWithin(int seconds, const std::function<std::string()> &body)
{
    const timespec deadline = DeadlineIn(seconds);
    return RunInChild(&deadline, body);
}

bool WaitWithin(pid_t pid, int seconds, int *pStatus)
{
    const timespec deadline = DeadlineIn(seconds);
    for (;;) {
        const pid_t got = waitpid(pid, pStatus, WNOHANG);
        if (got == pid)
            return true;
        // Any other wait error, such as a pid that is not this process's child, returns false
        // without killing anything.
        if (got < 0 && errno != EINTR)
            return false;
        if (MillisecondsLeft(&deadline) == 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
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
        // Groups and gid go first because once setresuid gives up root the other two calls are no
        // longer permitted.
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
