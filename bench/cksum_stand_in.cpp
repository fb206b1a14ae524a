// The appliance sandbox's "cksum -o 3" stand-in (tests/sandbox/fakes/cksum) without a shell, for
// checksum_bench: it records the call beside the other fakes' calls, accepts the appliance's
// "-o 3" and hands the rest to the machine's cksum. Starting a shell for every file costs both
// sides of the benchmark the same 1.5 ms or so, which would pull their ratio toward 1.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "sandbox_layout.hpp"

namespace layout = sandbox::layout;

int main(int argc, char **argv)
{
    // One write per call, so concurrent callers never interleave their lines.
    std::string line = argc > 0 ? argv[0] : "cksum";
    for (int i = 1; i < argc; ++i)
        line.append("\t").append(argv[i]);
    line += '\n';
    const int fd = open(layout::kCalls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror(layout::kCalls);
        return 1;
    }
    close(fd);

    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-o") == 0) {
        const char *szAlgorithm = argc > 2 ? argv[2] : "";
        if (std::strcmp(szAlgorithm, "3") != 0) {
            std::fprintf(stderr, "cksum: unsupported algorithm '%s'\n", szAlgorithm);
            return 1;
        }
        first = 3;
    } else if (argc > 1 && std::strcmp(argv[1], "-o3") == 0) {
        first = 2;
    }

    std::vector<char *> args{const_cast<char *>("cksum")};
    for (int i = first; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    const std::string tool = std::string(layout::kCoreutilsDir) + "/cksum";
    execv(tool.c_str(), args.data());
    std::perror(tool.c_str());
    return 127;
}
