// How the patch opens the files an update brings along: what is no regular file is refused
// without being waited on, and a kernel's file without being opened at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The helper that opens patch files is the kit's, not part of a public header.
#include "../../../kit/kit_regular_file.hpp"
#include "child.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// The open events queued on the inotify descriptor since the last call.
int OpenEvents(int inotifyFd)
{
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t got = ::read(inotifyFd, buf, sizeof buf);
        if (got <= 0)
            return opens;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            if (event->mask & IN_OPEN)
                ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Opening some kernel files has effects of their own, so one is refused from its name alone: the
// refusal after the open would come too late. A plain open before and after shows that the watch
// sees every open of that very file.
TEST(OpenRegularFile, AKernelFileIsNeverOpened)
{
    SANDBOX_REQUIRED();
    std::string why;
    const std::vector<std::string> kernelFiles = {
        sandbox::KernelFile(sandbox::KernelFs::Proc),
        sandbox::KernelFile(sandbox::KernelFs::Sys, &why)};
    ASSERT_FALSE(kernelFiles.back().empty()) << why;
    for (const std::string &kernelFile : kernelFiles) {
        SCOPED_TRACE(kernelFile);
        kit::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.get(), kernelFile.c_str(), IN_OPEN), 0);
        auto plainOpen = [&] {
            kit::UniqueFd fd(::open(kernelFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            EXPECT_TRUE(fd);
        };

        plainOpen();
        ASSERT_EQ(OpenEvents(watch.get()), 1);
        errno = 0;
        EXPECT_EQ(kit::OpenRegularFile(kernelFile.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(kit::OpenRegularFile(kernelFile.c_str(), O_RDONLY | O_NONBLOCK), -1);
        EXPECT_FALSE(kit::IsRegularFile(kernelFile.c_str()));
        EXPECT_EQ(OpenEvents(watch.get()), 0);
        plainOpen();
        EXPECT_EQ(OpenEvents(watch.get()), 1);
    }
}

// A name another process swaps between a regular file and a FIFO while the patch opens it: each
// descriptor handed out is the regular file's, and no open waits for a writer to the FIFO. The
// watch on the FIFO counts the opens that met it after the look had seen the regular file; the
// loop runs until it has met it often enough to have shown anything, within a bound.
TEST(OpenRegularFile, ANameSwappedForAFifoIsNeverHandedOut)
{
    SANDBOX_REQUIRED();
    testkit::TempDir dir;
    const std::string name = dir.file("image"), other = dir.file("other");
    testkit::WriteFile(name, "image");
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    kit::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), other.c_str(), IN_OPEN), 0);

    // A blocked open fails the test instead of hanging it.
    const std::string answer = testkit::InChildWithin(15, [&] {
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            while (!stop) {
                if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) !=
                    0)
                    break;
                ++swaps;
            }
        });
        int regular = 0, refused = 0, fifoMet = 0;
        std::string wrong;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (fifoMet < 50 && wrong.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const int flags : {O_RDONLY, O_RDONLY | O_NONBLOCK}) {
                errno = 0;
                kit::UniqueFd fd(kit::OpenRegularFile(name.c_str(), flags));
                struct stat st;
                if (!fd && errno == EINVAL)
                    ++refused;
                else if (!fd)
                    wrong = "failed with errno " + std::to_string(errno);
                else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                    wrong = "handed out a descriptor that is no regular file";
                else
                    ++regular;
            }
            fifoMet += OpenEvents(watch.get());
        }
        stop = true;
        swapper.join();
        if (swaps == 0)
            return std::string("the name was never swapped");
        if (!wrong.empty())
            return wrong;
        return std::string(fifoMet > 0 ? "FIFO met" : "FIFO never met") +
               (regular > 0 ? ", regular opened" : "") + (refused > 0 ? ", refused" : "");
    });
    EXPECT_EQ(answer, "FIFO met, regular opened, refused");
}

} // namespace
