// Scenes for the service store's tests inside the appliance sandbox: layer files of a service
// at the store's own paths, and what the store logged.
#pragma once

#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"

namespace servicecfg_test {

inline constexpr const char *kBaseDir = "/usr/qelt/etc/qeltservice.d";
inline constexpr const char *kOverrideDir = "/usr/qelt/etc/qeltservice.override";
inline constexpr const char *kRuntimeDir = "/run/qeltservice/service";
inline constexpr const char *kErrorDir = "/usr/qelt/etc/qeltservice.d/error";

// The smallest base document that passes validation, with room for more members.
inline std::string Base(const std::string &extra = "")
{
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" +
           (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string LayerPath(int type, const std::string &service)
{
    const char *dirs[] = {kBaseDir, kOverrideDir, kRuntimeDir};
    return std::string(dirs[type]) + "/" + service + ".cfg";
}

inline void WriteLayer(int type, const std::string &service, const std::string &text)
{
    sandbox::WriteFile(LayerPath(type, service), text);
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A document in json-c's plain form, for comparing documents whatever their spacing; "NULL"
// for none. Consumes the reference.
inline std::string Plain(json_object *obj)
{
    std::string text = obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "NULL";
    json_object_put(obj);
    return text;
}

// A file's document in plain form, "unparsable" when json-c reads none.
inline std::string PlainFile(const std::string &path)
{
    json_object *obj = json_object_from_file(path.c_str());
    return obj ? Plain(obj) : "unparsable";
}

// The messages logged since `seen` lines, each without its "file:line " prefix, and the count
// of lines so far through *pSeen.
inline std::vector<std::string> LoggedSince(size_t *pSeen)
{
    std::vector<std::string> messages =
        sandbox::SyslogSince(*pSeen, sandbox::kAnyLevel, sandbox::Prefix::Dropped);
    *pSeen += messages.size();
    return messages;
}

inline std::string Code()
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", QLIBCErrorGetCode());
    return text;
}

} // namespace servicecfg_test
