// The part of the appliance sandbox that runs inside it: builds the throw-away root and then
// serves as the PID namespace's init.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

struct InitConfig {
    std::vector<std::string> binds; // host directories shown read-only at the same path
    std::string fakesDir;           // the fake programs (tests/sandbox/fakes)
    std::string token;              // names this sandbox in its marker and loop-device tags
    std::string cwd;                // the command's directory, when it is visible inside
    std::string emulator;           // for a command of another machine: its emulator, or ""
    std::string emulatorRoot;       // and the target's root (the host's path), or ""
    std::vector<std::string> command;
};

// Messages from init to the launcher on the status pipe.
inline constexpr char kInitReady = 'R'; // root built; init waits for kLauncherGo
inline constexpr char kInitDone = 'S';  // followed by the command's wait status (an int)
inline constexpr char kLauncherGo = 'G';

// Runs as pid 1 of a fresh PID and IPC namespace. Makes its own mount namespace and root, starts
// the command once the launcher says go, reaps every child, stores what arrives on /dev/log, and
// ends when the command ends or when the launcher goes away (statusFd/goFd close). A failure to
// build the root is reported on stderr and ends init with status 125 before kInitReady.
// Whole transfers on the launcher's pipes: false on end of file or an error other than EINTR.
bool ReadFull(int fd, void *data, size_t size);
bool WriteAll(int fd, const void *data, size_t size);

[[noreturn]] void RunInit(const InitConfig &cfg, int statusFd, int goFd);

} // namespace sandbox
