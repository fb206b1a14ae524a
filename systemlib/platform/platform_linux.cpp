// The production side of the platform seam. Only installed programs link it; test programs link
// the simulator instead, so nothing here can be switched at run time.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qelt.h"

// Lets a build check tell which side of the seam a program carries.
extern "C" const char qelt_platform_production[] = "ioctl and kernel call 405";

extern "C" int QELTPlatformIoctl(int fd, const char *, unsigned long ulRequest, void *pArg)
{
    return ioctl(fd, ulRequest, pArg);
}

extern "C" long QELTPlatformDriverBuffer(int nOp)
{
    // The explicit zeros matter: on a stock 32-bit ARM kernel 405 is another call, which then
    // refuses a null argument instead of reading whatever the registers held.
    return syscall(405, static_cast<long>(nOp), 0L, 0L, 0L, 0L, 0L);
}
