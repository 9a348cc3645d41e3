#include "updater/frontend_check.hpp"

namespace kovalin::updater {

// The front end is not updated by this program yet: the one in place stays,
// and nothing is reported as newer.
UpdateStatus check_and_apply(const std::filesystem::path&) { return UpdateStatus{}; }

}  // namespace kovalin::updater
