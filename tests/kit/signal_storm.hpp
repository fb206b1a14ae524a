// Drives blocking calls into EINTR, one signal per blocked call.
#pragma once

#include <atomic>
#include <thread>

namespace testkit {

// While alive, every time the constructing thread blocks (sleeps in the kernel), a helper
// thread sends it SIGALRM, handled without SA_RESTART, so the blocked call fails with EINTR; the
// next signal waits until the thread blocks again. So the n-th signal interrupts the n-th
// blocking call, however loaded the machine is. The callback, when given, runs inside the
// handler with the 1-based count of signals so far and must be async-signal-safe. The previous
// action comes back on scope exit.
class SignalStorm {
  public:
    explicit SignalStorm(void (*onSignal)(int count) = nullptr);
    ~SignalStorm();
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;
    int count() const;

  private:
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

} // namespace testkit
