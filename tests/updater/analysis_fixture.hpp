// What the patch analysis leaves behind, read back in the appliance sandbox: its syslog lines,
// the message file and the update log.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"

namespace analysis_fixture {

// The LOG_ERR lines logged since `from`, their line numbers written N ("<source>.cpp:N "), so
// that a table can hold the exact texts.
inline std::vector<std::string> ErrLines(size_t from = 0)
{
    return sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Numbered);
}

inline size_t SyslogMark()
{
    return sandbox::Syslog().size();
}

// The message file's whole text, "<none>" when it does not exist.
inline std::string MessageFile()
{
    const char *path = "/tmp/update.message";
    return access(path, F_OK) == 0 ? sandbox::ReadFile(path) : "<none>";
}

// The "extramsg" entry as the analysis writes it into a fresh message file.
inline std::string ExtraMsg(const std::string &text)
{
    return text.empty() ? "<none>" : "extramsg=\"" + text + "\"\n";
}

// The update log's messages without their time stamps.
inline std::vector<std::string> UpdateLog()
{
    const char *path = "/var/log/qeltupdate.log";
    std::vector<std::string> out;
    if (access(path, F_OK) != 0)
        return out;
    std::istringstream in(sandbox::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

} // namespace analysis_fixture
