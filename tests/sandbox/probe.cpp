// sandbox-probe: a program the launcher's tests run inside a sandbox. It attaches an ext2 image
// as /dev/NAME through the kit, optionally mounts it, prints "<loop index>\t<tag>" and then
// either dies by SIGKILL or waits for its input to end. "keep" takes the autoclear flag off the
// device first, as if the kernel had not detached it: the launcher must.
//   sandbox-probe NAME mount|nomount|keep die|wait
// "sandbox-probe argv0" prints the name it was started by, for the kit's tests of how programs
// of the build are started.
//   sandbox-probe argv0
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.hpp"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "argv0") == 0) {
        std::printf("%s\n", argv[0]);
        return 0;
    }
    if (argc != 4) {
        std::fputs("usage: sandbox-probe NAME mount|nomount|keep die|wait | argv0\n", stderr);
        return 2;
    }
    try {
        sandbox::BlockDevice dev(argv[1], sandbox::MakeExt2Image({{"file", "probe"}}));
        if (std::strcmp(argv[2], "mount") == 0) {
            mkdir("/tmp/bootmnt", 0755);
            if (mount(dev.path().c_str(), "/tmp/bootmnt", "ext2", 0, nullptr) != 0) {
                std::perror("sandbox-probe: mount");
                return 1;
            }
        }
        if (std::strcmp(argv[2], "keep") == 0) {
            int fd = open(dev.loopPath().c_str(), O_RDONLY);
            loop_info64 info{};
            if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
                std::perror("sandbox-probe: loop status");
                return 1;
            }
            info.lo_flags &= ~LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
                std::perror("sandbox-probe: clear autoclear");
                return 1;
            }
            close(fd);
        }
        std::printf("%d\t%s\n", dev.loopIndex(), dev.tag().c_str());
        std::fflush(stdout);
        if (std::strcmp(argv[3], "die") == 0)
            raise(SIGKILL);
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sandbox-probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
