/*
 * Builds a private mount namespace whose /dev is a fresh tmpfs holding a bind of /dev/null and a
 * datagram socket named log, so this process's syslog messages arrive at fd_. take drains queued
 * datagrams without blocking. A failed step records error_ with errno's text and stops.
 */
#include "syslog_capture.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace testkit {

SyslogCapture::SyslogCapture()
{
    // Reads errno when called, so it must follow the failing call directly.
    auto fail = [this](const char *what) { error_ = std::string(what) + ": " + strerror(errno); };
    char dir[] = "/tmp/syslog-capture.XXXXXX";
    if (unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
        return;
    }
    // Making every mount private first keeps the tmpfs and the /dev bind from propagating to the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("make / private");
        return;
    }
    if (!mkdtemp(dir)) {
        fail("mkdtemp");
        return;
    }
    const std::string root = dir;
    bool ok = mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
    if (ok) {
        int nul = open((root + "/null").c_str(), O_CREAT | O_WRONLY, 0666);
        ok = nul >= 0 && close(nul) == 0 &&
             mount("/dev/null", (root + "/null").c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (ok) {
            fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, (root + "/log").c_str());
            ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                 chmod(addr.sun_path, 0666) == 0 &&
                 mount(dir, "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (!ok)
            fail("set up /dev");
        // After detaching, the tmpfs is reachable only through /dev, and rmdir below removes the
        // empty directory left in /tmp.
        umount2(dir, MNT_DETACH); // /dev keeps the file system alive
    } else {
        fail("mount tmpfs");
    }
    rmdir(dir);
}

SyslogCapture::~SyslogCapture()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string SyslogCapture::take()
{
    std::string all;
    char buf[8192];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once no datagram is queued; each datagram becomes one line, and
    // one longer than the buffer is cut short.
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        all.append(buf, static_cast<size_t>(n));
        all += '\n';
    }
    return all;
}

} // namespace testkit
