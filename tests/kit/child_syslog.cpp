#include "child_syslog.hpp"

#include "child.hpp"
#include "syslog_capture.hpp"

namespace testkit {

ChildRun RunLogged(const std::function<std::string()> &fn)
{
    std::string text = InChild([&] {
        SyslogCapture capture;
        if (!capture.error().empty())
            return "capture failed: " + capture.error() + "\n";
        std::string out = fn();
        return out + '\0' + capture.take();
    });
    ChildRun run;
    size_t split = text.find('\0');
    if (split == std::string::npos) {
        // The capture failed or the child did not finish: say so where the messages go.
        run.log = text.rfind("capture failed:", 0) == 0 ? text : "capture failed: " + text + "\n";
    } else {
        run.out = text.substr(0, split);
        run.log = text.substr(split + 1);
    }
    return run;
}

} // namespace testkit
