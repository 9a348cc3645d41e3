#pragma once
// The update check of the front end and the program, made once at start-up.

#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::updater {

inline constexpr std::string_view kCurrentExeVersion = "2.1.0";

/// What the start-up check found; never changed afterwards.
struct UpdateStatus {
  bool frontend_updated = false;
  std::string frontend_version;
  std::string current_exe_version = std::string(kCurrentExeVersion);
  bool exe_update_available = false;
  std::optional<std::string> exe_latest_version;
  std::optional<std::string> exe_download_url;
  std::optional<std::string> exe_release_notes;
  bool compat_update_required = false;
};

}  // namespace kovalin::updater

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::updater::UpdateStatus> {
  using T = kovalin::updater::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields =
      json::fields(required("frontend_updated", &T::frontend_updated),
                   required("frontend_version", &T::frontend_version),
                   required("current_exe_version", &T::current_exe_version),
                   required("exe_update_available", &T::exe_update_available),
                   optional("exe_latest_version", &T::exe_latest_version),
                   optional("exe_download_url", &T::exe_download_url),
                   optional("exe_release_notes", &T::exe_release_notes),
                   required("compat_update_required", &T::compat_update_required));
};

}  // namespace zu225_vavivavu::platform::json
