// Fixed paths of the platform flags.
#pragma once

namespace qlibc::conf {

inline constexpr const char kDefaultInfoFile[] = "/etc.defaults/qeltinfo.conf";
inline constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
inline constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

} // namespace qlibc::conf
