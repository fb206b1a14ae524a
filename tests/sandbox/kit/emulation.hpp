// Programs built for another machine than the host's (the armhf test build) run under a
// user-mode emulator that is never registered with binfmt_misc, so whoever starts one must start
// the emulator instead. Shared by the launcher, which starts the test program, and the kit, which
// starts the programs under test; both see the same files, so they decide alike.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sandbox::emulation {

// Where a program name leads, as execvp would look it up: a name with a '/' is taken as it is;
// "" when no directory of `path` holds an executable of that name.
inline std::string Resolve(const std::string &name, const char *path)
{
    if (name.find('/') != std::string::npos)
        return name;
    const std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// The ELF machine (e_machine) of the file, or -1 when it is no ELF file (a script) or unreadable.
inline int ElfMachine(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char head[20];
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    if (n != ssize_t(sizeof head) || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' ||
        head[3] != 'F')
        return -1;
    // EI_DATA: 1 little-endian, 2 big-endian.
    return head[5] == 2 ? head[18] << 8 | head[19] : head[19] << 8 | head[18];
}

// True when `program` (a resolved path) is an ELF program of another machine than the emulator,
// which is the host's own.
inline bool Foreign(const std::string &program, const std::string &emulator)
{
    int machine = ElfMachine(program);
    return machine >= 0 && machine != ElfMachine(emulator);
}

// The command that starts `program` under the emulator, with `argv0` as its argv[0] and the
// target's dynamic loader and libraries taken from `root` (qemu-user's -L and -0).
inline std::vector<std::string> Command(const std::string &emulator, const std::string &root,
                                        const std::string &argv0, const std::string &program,
                                        const std::vector<std::string> &args)
{
    std::vector<std::string> command = {emulator};
    if (!root.empty())
        command.insert(command.end(), {"-L", root});
    command.insert(command.end(), {"-0", argv0, program});
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace sandbox::emulation
