// sandbox-probe: a program the launcher's tests run inside a sandbox. It attaches an ext2 image
// as /dev/NAME through the kit, optionally mounts it, prints "<loop index>\t<tag>" and then
// either dies by SIGKILL or waits for its input to end.
//   sandbox-probe NAME mount|nomount die|wait
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.hpp"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: sandbox-probe NAME mount|nomount die|wait\n", stderr);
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
