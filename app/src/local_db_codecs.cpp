// The codecs of the records local_db's parts declare, compiled once
// (json::Compiled).
#include "local_db/bar_sources.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/imported_files.hpp"
#include "local_db/store.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_search.hpp"
#include "local_db/trade_journals.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

// Each line is an explicit instantiation definition: the compiler emits the members of Compiled
// for that record in this translation unit, whether or not anything here uses them. The record
// must be a complete type at this point, hence the headers above, and one record may be
// instantiated this way only once in the whole program.
template struct Compiled<kovalin::local_db::PresetRecord>;
template struct Compiled<kovalin::local_db::HistoryRecord>;
template struct Compiled<kovalin::local_db::DataBatch>;
template struct Compiled<kovalin::local_db::SourceRangeSummary>;
template struct Compiled<kovalin::local_db::ImportedFile>;
template struct Compiled<kovalin::local_db::ChartTag>;
template struct Compiled<kovalin::local_db::ChartTagTarget>;
template struct Compiled<kovalin::local_db::BulkAssignOutcome>;
template struct Compiled<kovalin::local_db::TagMoveOutcome>;
template struct Compiled<kovalin::local_db::ChartTagQuery>;
template struct Compiled<kovalin::local_db::TradeJournalSummary>;

}  // namespace zu225_vavivavu::platform::json
