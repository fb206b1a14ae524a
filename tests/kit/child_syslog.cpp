#include "child_syslog.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "syslog_capture.hpp"

namespace testkit {

ChildRun RunLogged(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {"", "capture failed: pipe\n"};
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {"", "capture failed: fork\n"};
    }
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        {
            SyslogCapture capture;
            if (!capture.error().empty()) {
                text = "capture failed: " + capture.error() + "\n";
            } else {
                std::string out = fn();
                text = out + '\0' + capture.take();
            }
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildRun run;
    size_t split = text.find('\0');
    if (split == std::string::npos) {
        run.log = text;
    } else {
        run.out = text.substr(0, split);
        run.log = text.substr(split + 1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.log += "capture failed: child status " + std::to_string(status) + "\n";
    return run;
}

} // namespace testkit
