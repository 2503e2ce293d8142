#pragma once
// The application id: the data folder's name, the session-bus name, the tray item's id and the
// name of the desktop entries ("com.quendalor.nimbrel.desktop") and the icon.

namespace nimbrel {

inline constexpr char kAppId[] = "com.quendalor.nimbrel";

}  // namespace nimbrel
