// Reads what this process sends to syslog, for tests of logged messages.
#pragma once

#include <string>

namespace testkit {

// Only in a forked child that is root: moves the child into a mount namespace of its own whose
// /dev holds the host's /dev/null and a /dev/log socket that this object reads. The host's /dev
// is never touched. Children of the child share the socket.
class SyslogCapture {
  public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;
    // Empty when the namespace or socket could not be set up.
    const std::string &error() const { return error_; }
    // Every line received so far, each "<priority>...message\n"; what it returns is consumed.
    std::string take();

  private:
    int fd_ = -1;
    std::string error_;
};

} // namespace testkit
