// Runs test code in a forked child, for state a test must not leave in its own process: a
// private mount namespace, or dropped credentials. The child's answer comes back as text.
#pragma once

#include <functional>
#include <string>

namespace testkit {

// What the body returned, or "child failed: <reason>" when the child could not run it.
std::string InChild(const std::function<std::string()> &body);

// As InChild, inside a private mount namespace whose mounts vanish with the child. When the
// namespace cannot be had the answer starts with "no-namespace:".
std::string InPrivateMounts(const std::function<std::string()> &body);

// As InChild, with the real, effective and saved user and group ids set to uid and gid.
std::string AsUser(unsigned uid, unsigned gid, const std::function<std::string()> &body);

// True when mounts or credentials can be changed here (root); in CI they must be.
bool CanChangeSystemState();

} // namespace testkit
