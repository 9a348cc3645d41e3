#pragma once
// The start-up check of the front end against the update feed.

#include <filesystem>

#include "updater.hpp"

namespace kovalin::updater {

/// Compares the front end in `frontend_dir` with the update feed and swaps
/// in a newer compatible one (verified, with rollback). Blocks until done;
/// the caller runs it on a thread of its own. A status in every case:
/// failures are logged and show as not updated.
UpdateStatus check_and_apply(const std::filesystem::path& frontend_dir);

}  // namespace kovalin::updater
