// main of the test programs built for the appliance sandbox. Run outside one, a program starts
// itself again through the launcher; where no sandbox can be had (no root) and CI is not
// "true", the launcher runs it outside and its tests skip, giving the reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.hpp"
#include "sandbox_layout.hpp"

int main(int argc, char **argv)
{
    std::vector<char *> original(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    if (!sandbox::Inside()) {
        if (!std::getenv(sandbox::layout::kUnavailableEnv)) {
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            if (n > 0) {
                self[n] = 0;
#ifdef SANDBOX_EMULATOR
                // Started by hand under the emulator: the launcher must start this program
                // through it too.
                setenv(sandbox::layout::kEmulatorEnv, SANDBOX_EMULATOR, 0);
                setenv(sandbox::layout::kEmulatorRootEnv, SANDBOX_EMULATOR_ROOT, 0);
#endif
                std::vector<char *> args = {const_cast<char *>(SANDBOX_LAUNCHER),
                                            const_cast<char *>("--or-skip"),
                                            const_cast<char *>("--"), self};
                args.insert(args.end(), original.begin() + 1, original.end());
                args.push_back(nullptr);
                execv(args[0], args.data());
            }
            std::fprintf(stderr, "cannot start %s through %s: %s\n", original[0], SANDBOX_LAUNCHER,
                         std::strerror(errno));
            return 1;
        }
        // Listing the cases works anywhere; running them does not. ctest reads this line as
        // a skip.
        if (!GTEST_FLAG_GET(list_tests)) {
            if (sandbox::InCi()) {
                std::fprintf(stderr, "%s\n", sandbox::OutsideReason().c_str());
                return 1;
            }
            std::printf("[  SKIPPED ] %s\n", sandbox::OutsideReason().c_str());
            return 0;
        }
    }
    return RUN_ALL_TESTS();
}
