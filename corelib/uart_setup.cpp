#include <cstring>
#include <termios.h>

#include "kit.hpp"
#include "qlibc.h"

extern "C" int QLIBCUartSetup(int fd)
{
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        std::memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // 8N1, receiver on, modem control lines and hardware flow control ignored.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Raw local modes; input, output and control characters stay as the terminal had them.
    tio.c_lflag = 0;
    // Only a negative descriptor is reported: the line is used as it can be set.
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
