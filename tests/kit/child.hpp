// Runs test code in a forked child, for state a test must not leave in its own process: a
// private mount namespace, or dropped credentials. The child's answer comes back as text.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace testkit {

// What the body returned, or "child failed: <reason>" when the child could not run it.
std::string InChild(const std::function<std::string()> &body);

// As InChild, for a call that a fault could block forever (a lock never given back): a child
// with no answer after `seconds` is killed, and the answer is "child failed: no answer ...", so
// the test fails at once with that message instead of running into the test's time limit.
std::string InChildWithin(int seconds, const std::function<std::string()> &body);

// Waits for the child pid for at most `seconds`; a child still running then is killed and
// reaped. True with its wait status in *pStatus when it ended by itself.
bool WaitWithin(pid_t pid, int seconds, int *pStatus);

// As InChild, inside a private mount namespace whose mounts vanish with the child. When the
// namespace cannot be had the answer starts with "no-namespace:".
std::string InPrivateMounts(const std::function<std::string()> &body);

// As InChild, with the real, effective and saved user and group ids set to uid and gid.
std::string AsUser(unsigned uid, unsigned gid, const std::function<std::string()> &body);

// True when mounts or credentials can be changed here (root); in CI they must be.
bool CanChangeSystemState();

} // namespace testkit
