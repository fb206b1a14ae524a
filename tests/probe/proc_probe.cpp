// A child for process tests. It first writes a report of what it was given: arguments, working
// directory, environment, nice value, session, credentials and open descriptors. Then it runs
// its actions in order. Usage: proc_probe REPORT [ACTION...], where REPORT is a file to create
// or "-" for descriptor 1, and an ACTION is one of
//   exit=N     exit with status N (the default at the end is 0)
//   signal=N   send itself signal N
//   out=TEXT   write TEXT to descriptor 1;  err=TEXT  the same to descriptor 2
//   cat        copy descriptor 0 to descriptor 1 until end of file
//   hold       wait until the reader of descriptor 1 is gone
//   parent=N   send signal N to its parent;  pause  wait until a signal ends it
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// What a descriptor leads to. The null device is named by its number, not its path: under an
// emulator with a sysroot the path can be the sysroot's copy of the device.
std::string Link(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
        minor(st.st_rdev) == 3)
        return "/dev/null";
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("closed") : std::string(buf, static_cast<size_t>(n));
}

std::string Report(int argc, char **argv)
{
    std::string r;
    for (int i = 0; i < argc; ++i)
        r += "arg=" + std::string(argv[i]) + "\n";
    char cwd[PATH_MAX];
    r += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char **e = environ; e && *e; ++e)
        r += "env=" + std::string(*e) + "\n";
    errno = 0;
    r += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    r += "sessionleader=" + std::to_string(getsid(0) == getpid() ? 1 : 0) + "\n";
    r += "ppid=" + std::to_string(getppid()) + "\n";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    r += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
    r += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";
    gid_t groups[256];
    int n = getgroups(256, groups);
    r += "groups=";
    for (int i = 0; i < n; ++i)
        r += (i ? "," : "") + std::to_string(groups[i]);
    r += "\n";
    // Descriptors by number, with what they lead to ("/dev/null", "pipe:[123]"); the one that
    // reads the directory is left out.
    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *de = readdir(d)) {
            if (de->d_name[0] != '.' && atoi(de->d_name) != dirfd(d))
                fds.push_back(atoi(de->d_name));
        }
        closedir(d);
    }
    for (int fd = 0; fd <= 2; ++fd)
        r += "fd" + std::to_string(fd) + "=" + Link("/proc/self/fd/" + std::to_string(fd)) + "\n";
    for (int fd : fds)
        r +=
            "open=" + std::to_string(fd) + " " + Link("/proc/self/fd/" + std::to_string(fd)) + "\n";
    return r;
}

void WriteAll(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const std::string report = Report(argc, argv);
    if (std::strcmp(argv[1], "-") == 0) {
        WriteAll(1, report);
    } else {
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return 65;
        WriteAll(fd, report);
        close(fd);
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("exit=", 0) == 0)
            _exit(atoi(a.c_str() + 5));
        else if (a.rfind("signal=", 0) == 0)
            kill(getpid(), atoi(a.c_str() + 7));
        else if (a.rfind("parent=", 0) == 0)
            kill(getppid(), atoi(a.c_str() + 7));
        else if (a == "pause")
            for (;;)
                pause();
        else if (a.rfind("out=", 0) == 0)
            WriteAll(1, a.substr(4));
        else if (a.rfind("err=", 0) == 0)
            WriteAll(2, a.substr(4));
        else if (a == "cat") {
            char buf[4096];
            ssize_t n;
            while ((n = read(0, buf, sizeof buf)) > 0)
                WriteAll(1, std::string(buf, static_cast<size_t>(n)));
        } else if (a == "hold") {
            struct pollfd p = {1, 0, 0};
            while (poll(&p, 1, -1) < 0 || !(p.revents & (POLLERR | POLLHUP))) {
            }
        } else
            return 66;
    }
    return 0;
}
