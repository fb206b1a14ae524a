#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

// A pseudo-terminal pair; the slave stands in for the serial port.
class Pty {
  public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // Under the ARM emulator /dev/ptmx resolves into the cross sysroot, whose node sees no
        // devpts beside it; the devpts instance's own multiplexer is the same device.
        if (master_ < 0 && errno == ENODEV)
            master_ = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        // The peer through the master itself needs no path: under the ARM emulator a path in /dev
        // is looked up in the cross sysroot first. By name where the request is not known.
        slave_ = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY);
        const char *name = slave_ < 0 ? ptsname(master_) : nullptr;
        if (name)
            slave_ = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    int slave() const { return slave_; }

  private:
    int master_ = -1;
    int slave_ = -1;
};

TEST(UartSetup, SetsTheLineAndKeepsTheRest)
{
    Pty pty;
    ASSERT_GE(pty.slave(), 0);
    // Start from settings that differ from the target in every field the setup owns.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    cfsetispeed(&before, B115200);
    cfsetospeed(&before, B115200);
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    before.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_iflag |= IXON | ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cc[VMIN] = 7;
    before.c_cc[VTIME] = 3;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    // The terminal took them, so the checks below see the setup's own work (a pty forces 8 bits
    // without parity by itself; the other line bits it keeps).
    ASSERT_EQ(cfgetospeed(&before), static_cast<speed_t>(B115200));
    ASSERT_EQ(before.c_cflag & (CSTOPB | CRTSCTS | CLOCAL),
              static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    EXPECT_EQ(QLIBCUartSetup(pty.slave()), 0);

    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

TEST(UartSetup, OnlyANegativeDescriptorFails)
{
    EXPECT_EQ(QLIBCUartSetup(-1), -1);
    testkit::TempDir dir;
    const std::string path = dir.file("not-a-tty");
    testkit::WriteFile(path, "");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QLIBCUartSetup(fd), 0);
    close(fd);
}

} // namespace
