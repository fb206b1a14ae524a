// Syslog lines as the capture gives them, without the time and the program's name.
#pragma once

#include <regex>
#include <string>

// "<11>Dec 12 16:54:38 prog: text\n" becomes "<11>text\n".
inline std::string LogMessages(const std::string &log)
{
    static const std::regex header("<(\\d+)>[A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d [^:]*: ");
    return std::regex_replace(log, header, "<$1>");
}
