// SIGCHLD's action while the library has children whose status it will wait for.
#pragma once

#include <csignal>

#include "qlibc.h"

namespace qlibc {

// A child that is reaped by the kernel (SIGCHLD ignored, or SA_NOCLDWAIT) cannot be waited
// for, and the wait would then report a failed command as "already reaped". While at least one
// hold exists, SIGCHLD loses SA_NOCLDWAIT and an ignoring action becomes the default one. The
// run-and-wait holds it for its wait, a pipe stream from before its fork to its close, and one
// count serves both, so neither gives the action back while the other still needs it. Guarded
// by the pipe-stream list lock, which every forked child gets free.
class ChildrenWaitable {
  public:
    ChildrenWaitable() { Hold(); }
    ~ChildrenWaitable() { Release(); }
    ChildrenWaitable(const ChildrenWaitable &) = delete;
    ChildrenWaitable &operator=(const ChildrenWaitable &) = delete;

    static void Hold()
    {
        QLIBCProcPopenListLock();
        if (state_.holds++ == 0) {
            struct sigaction old;
            sigaction(SIGCHLD, nullptr, &old);
            state_.old = old;
            state_.bIgnored = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
            state_.bNoWait = (old.sa_flags & SA_NOCLDWAIT) != 0;
            if (state_.bIgnored || state_.bNoWait) {
                struct sigaction sa = old;
                sa.sa_flags &= ~SA_NOCLDWAIT;
                if (state_.bIgnored)
                    sa.sa_handler = SIG_DFL;
                sigaction(SIGCHLD, &sa, nullptr);
            }
        }
        QLIBCProcPopenListUnlock();
    }

    // The last release reads the action again rather than putting the saved one back: only
    // what was taken away returns, and a handler set meanwhile stays.
    static void Release()
    {
        QLIBCProcPopenListLock();
        if (state_.holds > 0 && --state_.holds == 0 && (state_.bIgnored || state_.bNoWait)) {
            struct sigaction sa;
            sigaction(SIGCHLD, nullptr, &sa);
            if (state_.bNoWait)
                sa.sa_flags |= SA_NOCLDWAIT;
            if (state_.bIgnored)
                sa.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &sa, nullptr);
        }
        QLIBCProcPopenListUnlock();
    }

    // In a forked child before exec: the program gets the disposition the caller had.
    static void RestoreInChild()
    {
        if (state_.bIgnored)
            sigaction(SIGCHLD, &state_.old, nullptr);
    }

  private:
    struct State {
        int holds;
        bool bIgnored;
        bool bNoWait;
        struct sigaction old;
    };
    static inline State state_{};
};

} // namespace qlibc
