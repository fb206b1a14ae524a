// Drives blocking calls into EINTR: SIGALRM every few milliseconds, handled without SA_RESTART.
#pragma once

namespace testkit {

// While alive, the process gets SIGALRM every 10 ms and a blocked call fails with EINTR. The
// callback, when given, runs inside the handler with the 1-based count of signals so far and
// must be async-signal-safe. The previous action and timer come back on scope exit.
class SignalStorm {
public:
    explicit SignalStorm(void (*onSignal)(int count) = nullptr);
    ~SignalStorm();
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;
    int count() const;
};

} // namespace testkit
