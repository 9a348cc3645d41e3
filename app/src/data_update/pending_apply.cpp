#include "data_update/pending_apply.hpp"

namespace kovalin::data_update {

// Data packs are not staged by this program yet, so nothing is ever waiting
// to be applied.
std::optional<LastApplyResult> apply_pending_update(local_db::Connection&,
                                                    const std::filesystem::path&,
                                                    const std::filesystem::path&,
                                                    std::string_view,
                                                    const std::filesystem::path&) {
  return std::nullopt;
}

// Without the repair that names them, every backup is kept.
void finalize_repair_backups_if_ready(const std::filesystem::path&, const std::filesystem::path&,
                                      bool) {}

}  // namespace kovalin::data_update
