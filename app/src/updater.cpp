#include "updater.hpp"

namespace kovalin::updater {

// The update feed is not read by this program yet: the front end in place
// stays, and nothing is reported as newer.
UpdateStatus check_and_apply(const std::filesystem::path&) { return UpdateStatus{}; }

}  // namespace kovalin::updater
