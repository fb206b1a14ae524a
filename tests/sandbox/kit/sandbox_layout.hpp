// Where the appliance sandbox keeps its own state, shared by the launcher, the fakes and the kit.
// Everything lives under one directory the product never uses, so a test's assertions about
// appliance paths (/tmp, /var/log, /etc.defaults ...) never see the sandbox's bookkeeping.
#pragma once

namespace sandbox::layout {

inline constexpr const char *kStateDir = "/run/appliance-sandbox";
// Present only inside a sandbox; holds the sandbox's token on its first line.
inline constexpr const char *kMarker = "/run/appliance-sandbox/inside";
// One line per loop device the kit attaches: "<index>\t<tag>". The launcher reads it after the
// sandbox ends and detaches what still carries its tag.
inline constexpr const char *kLoops = "/run/appliance-sandbox/loops";
// Datagrams received on /dev/log, each stored as "<length>\n<bytes>\n".
inline constexpr const char *kSyslog = "/run/appliance-sandbox/syslog";
// Calls of the fake programs, one per line: the name they were started by, then each argument,
// separated by tabs.
inline constexpr const char *kCalls = "/run/appliance-sandbox/calls";
// The line the fake sfdisk prints for partition N is the file sfdisk/N.
inline constexpr const char *kSfdiskDir = "/run/appliance-sandbox/sfdisk";
// Scratch space of the kit (image staging, images), away from the appliance's /tmp.
inline constexpr const char *kScratchDir = "/run/appliance-sandbox/scratch";
// The machine's own cksum, which the stand-in at /usr/bin/cksum hands its work to.
inline constexpr const char *kCoreutilsDir = "/run/appliance-sandbox/coreutils";

// A datagram with exactly this payload, sent to /dev/log, is answered with kSyslogSyncReply by
// the sandbox's init once every datagram queued before it has been stored.
inline constexpr char kSyslogSync[] = "\x01"
                                      "appliance-sandbox sync";
inline constexpr char kSyslogSyncReply[] = "synced";

// Loop devices attached by the kit carry "<kLoopTagPrefix><token>:<name>" as their file name.
inline constexpr const char *kLoopTagPrefix = "appliance-sandbox:";
// The loop devices the kit may take: loop0 and loop1 are reserved for the machine.
inline constexpr int kFirstLoop = 2;
inline constexpr int kLastLoop = 1023;

// Set by the launcher when it could not make a sandbox and ran the command outside (only with
// --or-skip, and never when CI=true); its value is the reason.
inline constexpr const char *kUnavailableEnv = "APPLIANCE_SANDBOX_UNAVAILABLE";

// Set where the test programs are built for another machine (the armhf build under qemu-user):
// the emulator that runs them (qemu-user: it takes -L ROOT and -0 ARGV0) and the target's root
// that holds their dynamic loader and libraries. The launcher starts such a command through the
// emulator, and inside the sandbox the root's variable names kEmulatorView.
inline constexpr const char *kEmulatorEnv = "APPLIANCE_SANDBOX_EMULATOR";
inline constexpr const char *kEmulatorRootEnv = "APPLIANCE_SANDBOX_EMULATOR_ROOT";
// The target root as the emulator sees it inside: its /lib and /usr/lib only. qemu-user looks
// for every absolute path the program opens under its root first, so the target root's own
// /tmp, /dev or /var/log would hide the sandbox's.
inline constexpr const char *kEmulatorView = "/run/appliance-sandbox/emulator-root";

} // namespace sandbox::layout
