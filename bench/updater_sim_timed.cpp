// What updater_sim_timed adds to the updater's test build: a clock around every call into the
// platform simulator and around every sleep, poll and wait the program makes, so that the full
// update benchmark can tell where a run's wall time goes. Linked with --wrap for each of them;
// at the end of the program the totals are written to the file named by
// FULL_UPDATE_BENCH_TIMES, one line per kind: "<name> <calls> <seconds>".
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "qelt.h"

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Tally {
    const char *name;
    long calls = 0;
    double seconds = 0;
};

enum { kSeam, kSleep, kUsleep, kNanosleep, kPoll, kKinds };

struct Times {
    Tally kinds[kKinds] = {{"simulator"}, {"sleep"}, {"usleep"}, {"nanosleep"}, {"poll"}};
    pid_t owner = getpid();

    // Only the program itself reports: its children leave with _exit or exec, and a child that
    // returned through exit() would otherwise add a second report.
    ~Times()
    {
        const char *szOut = std::getenv("FULL_UPDATE_BENCH_TIMES");
        if (!szOut || getpid() != owner)
            return;
        if (FILE *fp = std::fopen(szOut, "we")) {
            for (const Tally &t : kinds)
                std::fprintf(fp, "%s %ld %.6f\n", t.name, t.calls, t.seconds);
            std::fclose(fp);
        }
    }
} gTimes;

class Clock {
  public:
    explicit Clock(int kind) : tally_(gTimes.kinds[kind]), start_(Now()) {}
    ~Clock()
    {
        ++tally_.calls;
        tally_.seconds += Now() - start_;
    }
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

  private:
    Tally &tally_;
    double start_;
};

} // namespace

extern "C" {

int __real_QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg);
long __real_QELTPlatformDriverBuffer(int nOp);
unsigned int __real_sleep(unsigned int seconds);
int __real_usleep(useconds_t usec);
int __real_nanosleep(const struct timespec *req, struct timespec *rem);
int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);

int __wrap_QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg)
{
    Clock c(kSeam);
    return __real_QELTPlatformIoctl(fd, szDev, ulRequest, pArg);
}

long __wrap_QELTPlatformDriverBuffer(int nOp)
{
    Clock c(kSeam);
    return __real_QELTPlatformDriverBuffer(nOp);
}

unsigned int __wrap_sleep(unsigned int seconds)
{
    Clock c(kSleep);
    return __real_sleep(seconds);
}

int __wrap_usleep(useconds_t usec)
{
    Clock c(kUsleep);
    return __real_usleep(usec);
}

int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
    Clock c(kNanosleep);
    return __real_nanosleep(req, rem);
}

int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    Clock c(kPoll);
    return __real_poll(fds, nfds, timeout);
}

} // extern "C"
