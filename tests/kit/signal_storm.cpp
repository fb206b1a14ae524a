#include "signal_storm.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace testkit {
namespace {

std::atomic<int> gCount{0};
void (*gOnSignal)(int) = nullptr;
struct sigaction gOldAction;

void OnAlarm(int)
{
    int saved = errno;
    int n = ++gCount;
    if (gOnSignal)
        gOnSignal(n);
    errno = saved;
}

// True while the thread sleeps in the kernel ("S" in its stat line).
bool Sleeping(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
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
    const pid_t tid = gettid();
    const pthread_t target = pthread_self();
    sender_ = std::thread([this, tid, target] {
        int sent = 0;
        while (!stop_) {
            if (gCount == sent && Sleeping(tid) && !stop_) {
                pthread_kill(target, SIGALRM);
                ++sent;
                // The handler has run once the count moves; only then can the thread block
                // in its next call.
                while (gCount != sent && !stop_)
                    usleep(100);
            }
            usleep(100);
        }
    });
}

SignalStorm::~SignalStorm()
{
    stop_ = true;
    sender_.join();
    sigaction(SIGALRM, &gOldAction, nullptr);
    gOnSignal = nullptr;
}

int SignalStorm::count() const
{
    return gCount;
}

} // namespace testkit
