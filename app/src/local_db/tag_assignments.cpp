// Tag assignments, exclusions and moving a tag into another. One row per
// (target, tag): manual, search and rule attachments meet in it by strength.

#include <string>
#include <tuple>

#include "local_db.hpp"
#include "local_db/chart_tag_targets.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/trading_days.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace text = zu225_vavivavu::platform::text;

namespace {

/// Higher wins when a row is attached again.
int attach_rank(std::string_view source) {
  // The strength order of the three sources, used by upsert_assignment to decide whether a new
  // attachment may take over the row already there. Any text other than "manual" or "search"
  // counts as a rule. The numbers run opposite to assignment_keep_rank, so the two must not be
  // mixed in one comparison.
  if (source == "manual") return 2;
  if (source == "search") return 1;
  return 0;
}

// Gives the message to return, or nothing when the note is acceptable. An absent note passes, and
// so does one of exactly kMaxAssignmentNoteChars. The length compared is text::scalar_count, not
// the byte size, so Japanese notes are not cut short by their UTF-8 length.
std::optional<std::string> note_too_long(std::optional<std::string_view> note) {
  if (note && text::scalar_count(*note) > kMaxAssignmentNoteChars) {
    return "メモは " + std::to_string(kMaxAssignmentNoteChars) + " 文字までです";
  }
  return std::nullopt;
}

/// A given note is text even when its view is default-made (which the SQL
/// layer would bind as NULL).
sql::Param note_param(std::optional<std::string_view> note) {
  if (!note) return nullptr;
  if (note->data() == nullptr) return std::string_view("");
  return *note;
}

// Keeps a failed lookup apart from a missing tag: the first passes on the database error, the
// second gives a message with the id that was asked for.
Result<void> require_tag(Connection& conn, std::string_view tag_id) {
  auto exists = chart_tag_exists(conn, tag_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail("タグが見つかりません: " + std::string(tag_id));
  return {};
}

/// The normalised, valid target with its trade date as YYYYMMDD.
Result<std::pair<ChartTagTarget, int64_t>> checked_target(const ChartTagTarget& target) {
  // Normalising comes first, so that validation, the date conversion and the caller all work on
  // the same form of the target. The integer date is handed back with it because find_target_id
  // takes both.
  ChartTagTarget t = normalize_tag_target(target);
  if (auto message = validate_target(t)) return fail(std::move(*message));
  auto date = ymd_to_i8(t.trade_date);
  if (!date) return fail("trade_date は YYYY-MM-DD で指定してください: " + t.trade_date);
  return std::pair<ChartTagTarget, int64_t>(std::move(t), *date);
}

// `note` stays optional so that SQL NULL can be told from an empty text; the merge in
// move_chart_tag_assignments fills only a NULL note.
struct AssignmentRow {
  std::string id;
  std::string target_id;
  std::string source;
  std::optional<std::string> note;
  std::string created_at;
};

/// Rows of `sql` selecting id, target_id, source, note, created_at.
Result<std::vector<AssignmentRow>> assignment_rows(Connection& conn, std::string_view sql,
                                                   std::initializer_list<sql::Param> params) {
  auto stmt = sql::prepare(conn, sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<AssignmentRow> out;
  // Each pass reads into a fresh row, since the previous one has been moved into `out`. A read
  // error discards the rows gathered so far, so callers get the complete list or a failure.
  for (;;) {
    AssignmentRow a;
    auto more = stmt->next(a.id, a.target_id, a.source, a.note, a.created_at);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// These words are what the `source` column holds. attach_rank, assignment_keep_rank and the SQL
// literals in this code compare against them, so a changed spelling has to change in all those
// places and in the stored rows.
std::string_view assign_source_text(AssignSourceKind kind) {
  switch (kind) {
    case AssignSourceKind::Manual:
      return "manual";
    case AssignSourceKind::Search:
      return "search";
    case AssignSourceKind::Rule:
      return "rule";
  }
  // Reached only by a value outside the three enumerators; it then gets the weakest source.
  return "rule";
}

// Lower is better here because the result is the first element of a tuple compared with `<`, where
// the smaller tuple is kept.
int assignment_keep_rank(std::string_view source) {
  if (source == "manual") return 0;
  if (source == "search") return 1;
  return 2;
}

// Tries the insert first and looks at the existing row only when the (target, tag) pair is taken.
// The sources are then ranked: a "search" (1) meeting a stored "rule" (0) takes the row over, a
// "search" meeting a "manual" (2) can at most fill in a missing note. An existing row keeps its id
// and created_at in every case.
Result<bool> upsert_assignment(Connection& conn, std::string_view target_id,
                               std::string_view tag_id, const AssignSource& source,
                               std::optional<std::string_view> note, bool keep_origin) {
  const std::string_view source_text = assign_source_text(source.kind);
  // The origin goes into the column `rule_id` for searches as well as rules. It is '' for a manual
  // source or without `keep_origin`, which puts the row out of reach of undo_search_batch.
  const std::string_view origin = keep_origin && source.kind != AssignSourceKind::Manual
                                      ? std::string_view(source.origin_id)
                                      : std::string_view("");
  const std::string id = new_uuid_v4();
  const std::string now = now_iso();
  auto inserted = sql::execute(
      conn,
      "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, rule_id, note, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(target_id, tag_id) DO NOTHING",
      {std::string_view(id), target_id, tag_id, source_text, origin, note_param(note),
       std::string_view(now)});
  if (!inserted) return fail(std::move(inserted.error()));
  // No inserted row means that the pair already exists. The conflict clause names only that pair,
  // so a breach of another constraint still comes back as an error.
  if (*inserted > 0) return true;

  std::string stored;
  {
    auto found = sql::query_row(
        conn, "SELECT source FROM chart_tag_assignments WHERE target_id = ?1 AND tag_id = ?2",
        {target_id, tag_id}, stored);
    if (!found) return fail(std::move(found.error()));
    // The insert has just reported a conflict, so a row must be there; not finding it is treated
    // as a failure instead of as a fresh start.
    if (!*found) return fail("タグの割り当てを読み戻せませんでした");
  }
  const int given = attach_rank(source_text);
  const int held = attach_rank(stored);
  // Starts as a success, so that attaching again with no note and no stronger source falls through
  // all branches and changes nothing.
  Result<int64_t> changed = 0;
  if (given > held) {
    // The takeover writes the note even when none was given, so the weaker source's note is
    // replaced by NULL and does not linger under the new source.
    changed = sql::execute(conn,
                           "UPDATE chart_tag_assignments SET source = ?1, rule_id = ?2, note = ?3 "
                           "WHERE target_id = ?4 AND tag_id = ?5",
                           {source_text, origin, note_param(note), target_id, tag_id});
  } else if (note && given == held) {
    // `source` and `rule_id` stay as they are. A second search batch that meets a row of the first
    // therefore does not become its owner, and undoing the second batch leaves the row alone.
    changed = sql::execute(
        conn, "UPDATE chart_tag_assignments SET note = ?1 WHERE target_id = ?2 AND tag_id = ?3",
        {note_param(note), target_id, tag_id});
  } else if (note) {
    // The condition on the old note sits in the statement itself: a search with a note that meets
    // a manual row with its own note updates no rows, and that still counts as success.
    changed = sql::execute(conn,
                           "UPDATE chart_tag_assignments SET note = ?1 WHERE target_id = ?2 "
                           "AND tag_id = ?3 AND (note IS NULL OR note = '')",
                           {note_param(note), target_id, tag_id});
  }
  if (!changed) return fail(std::move(changed.error()));
  // False means "no new row", even when the source or the note of the existing one was changed
  // above.
  return false;
}

Result<std::pair<std::string, bool>> assign_chart_tag(Connection& conn,
                                                      const ChartTagTarget& target,
                                                      std::string_view tag_id,
                                                      std::optional<std::string_view> note) {
  // The note and the tag are checked before the target is stored. There is no transaction here to
  // take the target back if one of these checks failed afterwards.
  if (auto message = note_too_long(note)) return fail(std::move(*message));
  if (auto r = require_tag(conn, tag_id); !r) return fail(std::move(r.error()));
  auto target_id = upsert_chart_tag_target(conn, target);
  if (!target_id) return fail(std::move(target_id.error()));
  // A default AssignSource is manual, so the stored origin is '' whatever `keep_origin` says.
  auto added = upsert_assignment(conn, *target_id, tag_id, AssignSource{}, note, true);
  if (!added) return fail(std::move(added.error()));
  return std::pair<std::string, bool>(std::move(*target_id), *added);
}

Result<BulkAssignOutcome> bulk_assign_chart_tag(
    Connection& conn, const std::vector<std::string>& dates, std::string_view tag_id,
    std::optional<std::string_view> note, const AssignSource& source,
    const std::map<std::string, std::string, std::less<>>& snapshots,
    std::string_view data_version) {
  if (dates.empty()) return fail("日付が 1 つもありません");
  if (auto message = note_too_long(note)) return fail(std::move(*message));
  {
    // A repeated date would find the tag already visible from its own first pass and be counted
    // twice, so the whole call is refused before anything is written. The set holds views into
    // `dates`, which outlives it.
    std::set<std::string_view> seen;
    for (const std::string& d : dates) {
      if (!seen.insert(d).second) return fail("同じ日付が 2 回あります: " + d);
    }
  }
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<BulkAssignOutcome> {
    if (auto r = require_tag(conn, tag_id); !r) return fail(std::move(r.error()));
    BulkAssignOutcome out;
    out.batch = source.kind == AssignSourceKind::Manual ? std::string() : source.origin_id;
    // Counts every requested date, skipped ones included. With a rule source, 5 dates of which 2
    // are excluded and 1 of the others already shows the tag give days 5, had_exclusion 2,
    // already_visible 1 and newly_visible 2. With a search the excluded days are attached too, so
    // the two visible counts add up to 5 and had_exclusion overlaps them.
    out.days = dates.size();
    for (const std::string& date : dates) {
      ChartTagTarget target;
      target.kind = "day";
      target.trade_date = date;
      if (auto snap = snapshots.find(date); snap != snapshots.end()) {
        target.snapshot_json = snap->second;
        target.data_version = std::string(data_version);
      }
      auto target_id = upsert_chart_tag_target(conn, target);
      if (!target_id) return fail(std::move(target_id.error()));
      auto excluded = sql::query_integer(
          conn, "SELECT COUNT(*) FROM chart_tag_exclusions WHERE target_id = ?1 AND tag_id = ?2",
          {std::string_view(*target_id), tag_id});
      if (!excluded) return fail(std::move(excluded.error()));
      if (*excluded > 0) {
        ++out.had_exclusion;
        // Only rules obey an exclusion. A manual or search source goes on to attach the tag, and
        // the exclusion stays stored beside it.
        if (source.kind == AssignSourceKind::Rule) continue;
      }
      // Has to be read before the upsert, which may itself make the tag visible. The view is asked
      // rather than the table, because a stored row can be hidden by an exclusion.
      auto visible = sql::query_integer(
          conn,
          "SELECT COUNT(*) FROM chart_tag_visible_assignments WHERE target_id = ?1 AND tag_id = ?2",
          {std::string_view(*target_id), tag_id});
      if (!visible) return fail(std::move(visible.error()));
      const bool was_visible = *visible > 0;
      // The batch id is kept only where the tag was not visible before. If a day already shows the
      // tag through a rule, the search takes the row over with origin '' and undoing the batch
      // leaves the tag in place; on a day without it, the row carries the batch id and the undo
      // removes it.
      auto r = upsert_assignment(conn, *target_id, tag_id, source, note, !was_visible);
      if (!r) return fail(std::move(r.error()));
      if (was_visible)
        ++out.already_visible;
      else
        ++out.newly_visible;
    }
    return out;
  });
}

Result<int64_t> undo_search_batch(Connection& conn, std::string_view batch_id) {
  // Rows that only strengthened a tag already visible carry '': undoing ''
  // would take away tags the user had before any batch.
  if (batch_id.empty()) return fail("取り消す一括付与が指定されていません");
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    // A row that was later attached by hand has become 'manual' with origin '', so neither
    // condition matches and it survives the undo.
    auto removed = sql::execute(
        conn, "DELETE FROM chart_tag_assignments WHERE source = 'search' AND rule_id = ?1",
        {batch_id});
    if (!removed) return fail(std::move(removed.error()));
    // Runs in the same transaction, so the rows and the targets they leave unused go together. The
    // number returned counts assignments only, not targets.
    if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));
    return *removed;
  });
}

Result<bool> exclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                               std::string_view tag_id) {
  // The target is checked before the transaction opens, so bad input never starts one.
  auto checked = checked_target(target);
  if (!checked) return fail(std::move(checked.error()));
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<bool> {
    if (auto r = require_tag(conn, tag_id); !r) return fail(std::move(r.error()));
    // The target is stored if need be, because an exclusion refers to it by id and may be set on a
    // day that has no tags yet.
    auto target_id = upsert_chart_tag_target(conn, checked->first);
    if (!target_id) return fail(std::move(target_id.error()));
    const std::string now = now_iso();
    // An exclusion that already exists is left with its original created_at and gives a count of
    // 0, which makes the result false. The rule-made row is deleted below in either case.
    auto inserted = sql::execute(conn,
                                 "INSERT OR IGNORE INTO chart_tag_exclusions (target_id, tag_id, "
                                 "created_at) VALUES (?1, ?2, ?3)",
                                 {std::string_view(*target_id), tag_id, std::string_view(now)});
    if (!inserted) return fail(std::move(inserted.error()));
    // Limited to 'rule': a tag attached by hand or by a search stays on the target despite the
    // exclusion.
    auto removed = sql::execute(conn,
                                "DELETE FROM chart_tag_assignments WHERE target_id = ?1 AND "
                                "tag_id = ?2 AND source = 'rule'",
                                {std::string_view(*target_id), tag_id});
    if (!removed) return fail(std::move(removed.error()));
    if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));
    return *inserted > 0;
  });
}

Result<bool> unexclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                                 std::string_view tag_id) {
  auto checked = checked_target(target);
  if (!checked) return fail(std::move(checked.error()));
  // Looks the target up without creating it, unlike exclude_chart_tag: a target that is not stored
  // cannot have an exclusion to remove.
  auto found = find_target_id(conn, checked->first, checked->second);
  if (!found || !*found) return false;
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<bool> {
    // Only the exclusion goes. Rule-made rows deleted when it was set are not put back here.
    auto removed =
        sql::execute(conn, "DELETE FROM chart_tag_exclusions WHERE target_id = ?1 AND tag_id = ?2",
                     {std::string_view(**found), tag_id});
    if (!removed) return fail(std::move(removed.error()));
    if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));
    return *removed > 0;
  });
}

Result<int64_t> unassign_chart_tag_sources(Connection& conn, const ChartTagTarget& target,
                                           std::string_view tag_id,
                                           const std::vector<std::string>& sources) {
  auto checked = checked_target(target);
  if (!checked) return fail(std::move(checked.error()));
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    auto found = find_target_id(conn, checked->first, checked->second);
    if (!found || !*found) return 0;
    // A view into the string held by `found`, which must stay alive and unchanged for the rest of
    // the lambda.
    const std::string_view target_id = **found;
    int64_t total = 0;
    for (const std::string& source : sources) {
      // The refusal may come after earlier deletes: with {"manual", "rule"} the manual row has
      // already been removed in this transaction, and the failure undoes that too.
      if (source == "rule") {
        return fail("タグ付けフィルターで付いたものはここでは外せません（除外を使ってください）");
      }
      auto removed = sql::execute(conn,
                                  "DELETE FROM chart_tag_assignments WHERE target_id = ?1 AND "
                                  "tag_id = ?2 AND source = ?3",
                                  {target_id, tag_id, std::string_view(source)});
      if (!removed) return fail(std::move(removed.error()));
      total += *removed;
    }
    // An exclusion is left only when something was really removed. A call that matched no row must
    // not block the tagging rules for that target.
    if (total > 0) {
      auto rules = sql::query_integer(
          conn, "SELECT COUNT(*) FROM chart_tag_rules WHERE tag_id = ?1", {tag_id});
      if (!rules) return fail(std::move(rules.error()));
      if (*rules > 0) {
        // Otherwise the next rule run would bring back what the user removed.
        const std::string now = now_iso();
        auto r = sql::execute(conn,
                              "INSERT OR IGNORE INTO chart_tag_exclusions (target_id, tag_id, "
                              "created_at) VALUES (?1, ?2, ?3)",
                              {target_id, tag_id, std::string_view(now)});
        if (!r) return fail(std::move(r.error()));
      }
    }
    if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));
    return total;
  });
}

Result<std::set<std::string>> visible_targets_of(Connection& conn, std::string_view tag_a,
                                                 std::string_view tag_b) {
  // Matching either tag in one query with DISTINCT lists a target that shows both only once, so
  // the move can compare the results before and after as plain sets.
  auto stmt = sql::prepare(conn,
                           "SELECT DISTINCT target_id FROM chart_tag_visible_assignments "
                           "WHERE tag_id = ?1 OR tag_id = ?2",
                           {tag_a, tag_b});
  if (!stmt) return fail(std::move(stmt.error()));
  std::set<std::string> out;
  for (;;) {
    std::string id;
    auto more = stmt->next(id);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.insert(std::move(id));
  }
  return out;
}

Result<std::optional<TagMoveOutcome>> move_chart_tag_assignments(Connection& conn,
                                                                 std::string_view from,
                                                                 std::string_view to,
                                                                 bool delete_source) {
  using Outcome = std::optional<TagMoveOutcome>;
  // Without this refusal each row would meet itself in the merge below: the tuples are equal,
  // `moving_wins` is false, the row becomes its own loser and is deleted, and the tag would lose
  // all its assignments.
  if (from == to) return fail("同じタグへは移せません");
  for (std::string_view id : {from, to}) {
    auto exists = chart_tag_exists(conn, id);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return Outcome();
  }
  // One time for the whole move, shared by the exclusions it creates and the rules it repoints.
  const std::string now = now_iso();
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<Outcome> {
    TagMoveOutcome out;
    // Must be taken before the first change; it is the baseline for hidden_by_exclusion at the
    // end.
    auto before = visible_targets_of(conn, from, to);
    if (!before) return fail(std::move(before.error()));

    // All rows are read into memory before the loop, since the loop rewrites and deletes rows of
    // the same table that an open query would still be walking through.
    auto moving = assignment_rows(conn,
                                  "SELECT id, target_id, source, note, created_at FROM "
                                  "chart_tag_assignments WHERE tag_id = ?1 ORDER BY id",
                                  {from});
    if (!moving) return fail(std::move(moving.error()));
    for (const AssignmentRow& row : *moving) {
      // A (target, tag) pair is unique, so this gives no row or one, and front() is enough below.
      // The query is repeated for each moving row.
      auto met = assignment_rows(conn,
                                 "SELECT id, target_id, source, note, created_at FROM "
                                 "chart_tag_assignments WHERE tag_id = ?1 AND target_id = ?2",
                                 {to, std::string_view(row.target_id)});
      if (!met) return fail(std::move(met.error()));
      if (met->empty()) {
        auto r = sql::execute(conn, "UPDATE chart_tag_assignments SET tag_id = ?1 WHERE id = ?2",
                              {to, std::string_view(row.id)});
        if (!r) return fail(std::move(r.error()));
        ++out.moved;
        continue;
      }
      const AssignmentRow& other = met->front();
      // The smaller tuple is kept: stronger source first, then the earlier created_at compared as
      // text, then the smaller id to settle a tie. A manual row from February beats a search row
      // from January, because (0, February) sorts before (1, January); two search rows are decided
      // by their dates.
      const bool moving_wins =
          std::tuple(assignment_keep_rank(row.source), std::string_view(row.created_at),
                     std::string_view(row.id)) < std::tuple(assignment_keep_rank(other.source),
                                                            std::string_view(other.created_at),
                                                            std::string_view(other.id));
      const AssignmentRow& winner = moving_wins ? row : other;
      const AssignmentRow& loser = moving_wins ? other : row;
      // The loser goes first, so that the unique index never sees two rows.
      if (auto r = sql::execute(conn, "DELETE FROM chart_tag_assignments WHERE id = ?1",
                                {std::string_view(loser.id)});
          !r) {
        return fail(std::move(r.error()));
      }
      // A note is carried over only into a NULL one. When both rows have notes the loser's is
      // dropped, and an empty text counts as a note.
      if (!winner.note && loser.note) {
        auto r = sql::execute(conn, "UPDATE chart_tag_assignments SET note = ?1 WHERE id = ?2",
                              {std::string_view(*loser.note), std::string_view(winner.id)});
        if (!r) return fail(std::move(r.error()));
      }
      // When the other row wins it is already under `to` and needs no update.
      if (moving_wins) {
        auto r = sql::execute(conn, "UPDATE chart_tag_assignments SET tag_id = ?1 WHERE id = ?2",
                              {to, std::string_view(row.id)});
        if (!r) return fail(std::move(r.error()));
      }
      ++out.merged;
    }

    // The target ids are collected first and the statement is closed with its block, because the
    // next loop inserts into and deletes from the table it reads.
    std::vector<std::string> excluded;
    {
      auto stmt = sql::prepare(conn, "SELECT target_id FROM chart_tag_exclusions WHERE tag_id = ?1",
                               {from});
      if (!stmt) return fail(std::move(stmt.error()));
      for (;;) {
        std::string id;
        auto more = stmt->next(id);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        excluded.push_back(std::move(id));
      }
    }
    for (const std::string& target_id : excluded) {
      // `to` may already have an exclusion on this target; it then keeps its own time and only the
      // one of `from` disappears. Both cases count in exclusions_moved.
      if (auto r = sql::execute(conn,
                                "INSERT OR IGNORE INTO chart_tag_exclusions (target_id, tag_id, "
                                "created_at) VALUES (?1, ?2, ?3)",
                                {std::string_view(target_id), to, std::string_view(now)});
          !r) {
        return fail(std::move(r.error()));
      }
      if (auto r = sql::execute(
              conn, "DELETE FROM chart_tag_exclusions WHERE target_id = ?1 AND tag_id = ?2",
              {std::string_view(target_id), from});
          !r) {
        return fail(std::move(r.error()));
      }
      ++out.exclusions_moved;
    }

    // Whatever the view hides is not left behind under the new tag.
    if (auto r = sql::execute(
            conn,
            "DELETE FROM chart_tag_assignments WHERE tag_id = ?1 "
            "AND source NOT IN ('manual', 'search') AND EXISTS (SELECT 1 FROM "
            "chart_tag_exclusions AS e WHERE e.target_id = chart_tag_assignments.target_id "
            "AND e.tag_id = ?1)",
            {to});
        !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));

    // Comes before the optional deletion, so that no rule still names `from` when that tag is
    // removed and the rules live on under `to`.
    auto repointed = sql::execute(
        conn, "UPDATE chart_tag_rules SET tag_id = ?1, updated_at = ?2 WHERE tag_id = ?3",
        {to, std::string_view(now), from});
    if (!repointed) return fail(std::move(repointed.error()));
    out.rules_repointed = static_cast<uint64_t>(*repointed);

    // Still inside the transaction: if the deletion fails, the whole move is undone instead of
    // leaving an emptied source tag.
    if (delete_source) {
      auto deleted = delete_chart_tag_in(conn, from);
      if (!deleted) return fail(std::move(deleted.error()));
      out.deleted = *deleted;
    }

    auto after = visible_targets_of(conn, from, to);
    if (!after) return fail(std::move(after.error()));
    // A target can drop out when a rule-made row meets an exclusion of the other tag. If A, B and
    // C showed a tag before, and B had only a rule row of `to` and an exclusion of `from`, that
    // exclusion now applies to `to`, the row is deleted, and the count is 1.
    for (const std::string& id : *before) {
      if (!after->contains(id)) ++out.hidden_by_exclusion;
    }
    return Outcome(out);
  });
}

}  // namespace kovalin::local_db
