#pragma once
// The environment variables the folder code reads under their Windows names.
// On this platform APPDATA, LOCALAPPDATA and USERPROFILE are seldom set: where
// one is unset its freedesktop counterpart stands in for it, so that the
// folder rules read the same on every platform. APPDATA and LOCALAPPDATA stay
// two folders: the old single data folder lies under the first and the
// default market-data root under the second.

#include <optional>
#include <string>
#include <string_view>

namespace kovalin::platform::environment {

/// The variable's value when it is set, else its stand-in: APPDATA is
/// $XDG_CONFIG_HOME (else $HOME/.config), LOCALAPPDATA is $XDG_DATA_HOME
/// (else $HOME/.local/share), USERPROFILE is $HOME; an empty XDG_* or HOME
/// counts as unset. Nothing when neither is there or the value is not valid
/// UTF-8. A set but empty variable gives the empty text.
std::optional<std::string> variable(std::string_view name);

/// $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither is usable.
std::optional<std::string> config_home();
/// $XDG_DATA_HOME, else $HOME/.local/share; nothing when neither is usable.
std::optional<std::string> data_home();
/// $HOME when set, not empty and valid UTF-8.
std::optional<std::string> home();

}  // namespace kovalin::platform::environment
