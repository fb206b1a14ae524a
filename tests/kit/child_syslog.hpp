// Runs code in a forked child and hands back what it said and what it sent to syslog.
#pragma once

#include <functional>
#include <string>

namespace testkit {

struct ChildRun {
    std::string out; // what the code returned
    std::string log; // its syslog lines, "<priority>...message" each ending in a newline
};

// Runs fn in a forked child (root only: see SyslogCapture), which ends with _exit. When the
// messages cannot be captured, log holds a line starting "capture failed:".
ChildRun RunLogged(const std::function<std::string()> &fn);

// Only the syslog lines of fn.
inline std::string SyslogOf(const std::function<void()> &fn)
{
    return RunLogged([&] {
               fn();
               return std::string();
           })
        .log;
}

} // namespace testkit
