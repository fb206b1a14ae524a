#include "signal_storm.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/time.h>

namespace testkit {
namespace {

std::atomic<int> gCount{0};
void (*gOnSignal)(int) = nullptr;
struct sigaction gOldAction;
struct itimerval gOldTimer;

void OnAlarm(int)
{
    int saved = errno;
    int n = ++gCount;
    if (gOnSignal)
        gOnSignal(n);
    errno = saved;
}

} // namespace

SignalStorm::SignalStorm(void (*onSignal)(int))
{
    gCount = 0;
    gOnSignal = onSignal;
    struct sigaction sa = {};
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the point is that calls fail with EINTR
    sigaction(SIGALRM, &sa, &gOldAction);
    struct itimerval every = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every, &gOldTimer);
}

SignalStorm::~SignalStorm()
{
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &gOldAction, nullptr);
    setitimer(ITIMER_REAL, &gOldTimer, nullptr);
    gOnSignal = nullptr;
}

int SignalStorm::count() const { return gCount; }

} // namespace testkit
