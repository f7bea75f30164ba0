/*
 * Mails one notice per summary saved in a selected room, keeping its state in a SQLite file so
 * that a summary is taken up at most once. configure records each room's enabled flag, a baseline
 * sequence read from the library through the SummaryLister, and a generation count; status reports
 * those rooms with each one's newest outbox row. tick snapshots the enabled rooms, lists summaries
 * past each baseline, claims one in the outbox, builds it with summary_notice and passes it to the
 * archive mailer's delivery step together with a pre-send check. lock_ guards the database,
 * running_ keeps ticks from overlapping, and close stops both before closing the database.
 */
#include "collaboration/mail/summary_mail.h"

#include <system_error>
#include <vector>

#include "collaboration/mail/mail_message.h"

namespace talvex::collaboration {
namespace {

// Up to 51 pages of 200, 10,200 summaries, are read to find a room's latest sequence before
// configure gives up.
constexpr int kHistoryPages = 51;
constexpr std::int64_t kHistoryPage = 200;
// Each tick lists at most 20 summaries per room after its baseline.
constexpr std::int64_t kTickPage = 20;

// String items are used as they are; numbers, objects and others appear as compact JSON.
std::string item_text(const Json& item) { return item.is_string() ? item.get<std::string>() : compact_json(item); }

// Mail counts as usable only when enabled is true and recipients is an array of exactly one entry.
bool one_recipient(const Json& settings) {
  return settings.value("enabled", false) == true && settings.contains("recipients") &&
         settings["recipients"].is_array() && settings["recipients"].size() == 1;
}

}  // namespace

std::string summary_notice(const std::string& room_id, const Json& summary, const Json& settings) {
  std::string sources;
  // Sources become "#id rrevision" pairs joined by commas, e.g. "#12 r3, #15 r1"; every field read
  // with at must exist.
  for (const Json& source : summary.at("sources")) {
    if (!sources.empty()) sources += ", ";
    sources += "#" + item_text(source.at("source_message_id")) + " r" + item_text(source.at("revision"));
  }
  std::vector<std::string> lines = {
      "라이브러리에 저장된 업무 요약입니다. 작업 승인이나 완료 보증이 아닙니다.",
      "방 ID: " + room_id,
      "요약 ID: " + summary.at("id").get<std::string>(),
      "작성: " + item_text(summary.at("author")) + " · " + item_text(summary.at("created_at")),
      "원문 상태: " + item_text(summary.at("source_status")),
      "근거: " + sources,
      "",
      summary.at("text").get<std::string>(),
      "",
      "결정 사항"};
  // decisions and open_tasks may be absent and then add no lines.
  for (const Json& item : summary.value("decisions", Json::array())) lines.push_back(item_text(item));
  lines.push_back("남은 작업");
  for (const Json& item : summary.value("open_tasks", Json::array())) lines.push_back(item_text(item));
  lines.push_back("");
  lines.push_back("원문과 요약은 TVX AI 라이브러리에 보관되어 있습니다.");
  std::string body;
  // Lines are joined with LF; build_mail_message turns each into CRLF.
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  const std::string id = summary.at("id").get<std::string>();
  // Only the first recipient is used; tick calls this only after one_recipient has confirmed there
  // is exactly one.
  return build_mail_message({{"From", settings.at("from_address").get<std::string>()},
                             {"To", settings.at("recipients").at(0).get<std::string>()},
                             {"Subject", SUMMARY_MAIL_SUBJECT},
                             {"Message-ID", message_id("tvx-summary-" + id)}},
                            body);
}

SummaryMail::SummaryMail(const std::filesystem::path& folder, SummaryLister summaries,
                         std::shared_ptr<ArchiveMail> mailer, std::shared_ptr<Clock> clock)
    : summaries_(std::move(summaries)), mailer_(std::move(mailer)), clock_(std::move(clock)) {
  // The folder is created first so the database file can be opened inside it.
  std::filesystem::create_directories(folder);
  db_ = SqliteDatabase::open(folder / SUMMARY_MAIL_DATABASE, {});
  db_->exec(
      "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, enabled INTEGER, baseline INTEGER, "
      "generation INTEGER NOT NULL DEFAULT 0)");
  db_->exec("CREATE TABLE IF NOT EXISTS outbox (id TEXT PRIMARY KEY, room_id TEXT, status TEXT, at REAL, outcome TEXT)");
  // A rooms table created without generation gains it here, since CREATE TABLE IF NOT EXISTS
  // leaves an existing table as it is.
  db_->add_column_if_missing("rooms", "generation", "INTEGER NOT NULL DEFAULT 0");
  // Data may have reached the server before the stop: never send it again.
  db_->run("UPDATE outbox SET status = 'uncertain' WHERE status = 'sending'");
}

SummaryMail::~SummaryMail() { close(); }

SqliteDatabase& SummaryMail::db() {
  // Every database access after close fails here with SERVICE_STOPPING instead of reaching a
  // released handle.
  if (!db_ || !db_->is_open()) throw SummaryMailError("SERVICE_STOPPING", "Summary mail is closed.");
  return *db_;
}

std::int64_t SummaryMail::latest_sequence(const Json& room_id) {
  std::int64_t cursor = 0;
  // Pages forward from sequence 0 and returns the cursor of the first page that reports no more.
  for (int page = 0; page < kHistoryPages; ++page) {
    const Json listed = summaries_(room_id, cursor, kHistoryPage);
    cursor = listed.at("next_after_sequence").get<std::int64_t>();
    if (!listed.value("has_more", false)) return cursor;
  }
  throw SummaryMailError("SUMMARY_HISTORY_LIMIT", "Summary history could not be fully inspected.");
}

Json SummaryMail::configure(const Json& args) {
  // Exactly the two keys room_id and enabled are accepted, so any extra key is refused.
  if (!args.is_object() || args.size() != 2 || !args.contains("room_id") || !args.contains("enabled") ||
      !args["enabled"].is_boolean()) {
    throw SummaryMailError("INVALID_ARGUMENT", "Use room_id and enabled boolean.");
  }
  // Read before lock_ is taken, so paging does not hold up tick or status; anything the lister
  // throws leaves the rooms table untouched.
  const std::int64_t latest = latest_sequence(args["room_id"]);
  // The library has accepted the room id by now.
  const std::string room_id = args["room_id"].get<std::string>();
  {
    std::lock_guard guard(lock_);
    SqliteTransaction tx(db());
    const auto row = db().query_one("SELECT generation FROM rooms WHERE id = ?", {room_id});
    // Each configure raises the generation, e.g. 3 to 4, so a delivery prepared under 3 fails the
    // pre-send check; the new baseline makes only later summaries eligible.
    const std::int64_t generation = row ? row->integer("generation") + 1 : 1;
    // Replacing the row also moves the room to the end of the storage order.
    db().run("INSERT OR REPLACE INTO rooms (id, enabled, baseline, generation) VALUES (?, ?, ?, ?)",
             {room_id, static_cast<std::int64_t>(args["enabled"].get<bool>() ? 1 : 0), latest, generation});
    tx.commit();
  }
  return status(Json(room_id));
}

bool SummaryMail::mail_available() { return mailer_ && one_recipient(mailer_->public_settings()); }

Json SummaryMail::room_status(const SqliteRow& row, bool available) {
  const std::string id = row.text("id");
  const bool enabled = row.integer("enabled") != 0;
  Json out = Json::object();
  out["room_id"] = id;
  out["enabled"] = enabled;
  out["baseline"] = row.integer("baseline");
  // Disabled wins over transport state; an enabled room reads ready only while mail has exactly
  // one recipient.
  out["state"] = !enabled ? "disabled" : available ? "ready" : "mail_not_configured_for_one_recipient";
  const auto last = db().query_one(
      "SELECT status, at, outcome FROM outbox WHERE room_id = ? ORDER BY at DESC, rowid DESC LIMIT 1", {id});
  if (last) {
    Json delivery = Json::object();
    delivery["status"] = last->text("status");
    delivery["at"] = last->real("at");
    const auto outcome = last->text_or_null("outcome");
    delivery["outcome"] = outcome ? Json(*outcome) : Json(nullptr);
    out["last_delivery"] = std::move(delivery);
  } else {
    out["last_delivery"] = nullptr;
  }
  return out;
}

Json SummaryMail::status(const Json& room_id) {
  // Only null or a string is accepted; null lists every room in storage order.
  if (!room_id.is_null() && !room_id.is_string()) throw SummaryMailError("INVALID_ARGUMENT", "Use an optional room_id.");
  std::lock_guard guard(lock_);
  const bool available = mail_available();
  const auto rows = room_id.is_null()
                        ? db().query("SELECT id, enabled, baseline FROM rooms ORDER BY rowid")
                        : db().query("SELECT id, enabled, baseline FROM rooms WHERE id = ?", {room_id.get<std::string>()});
  Json rooms = Json::array();
  for (const auto& row : rows) rooms.push_back(room_status(row, available));
  Json out = Json::object();
  out["rooms"] = std::move(rooms);
  out["transport_configured"] = available;
  // These flags are fixed statements of how the service behaves, not values read from anywhere.
  out["uses_existing_mail_settings"] = true;
  out["only_new_summaries_after_enable"] = true;
  out["automatic_retry"] = false;
  out["recipient_delivery_verified"] = false;
  return out;
}

void SummaryMail::tick() {
  if (closed_.load() || !mailer_) return;
  // A tick that finds another still running returns at once instead of waiting.
  std::unique_lock running(running_, std::try_to_lock);
  if (!running.owns_lock()) return;
  struct Room {
    std::string id;
    std::int64_t baseline;
    std::int64_t generation;
  };
  std::vector<Room> rooms;
  {
    std::lock_guard guard(lock_);
    // closed_ is checked again under lock_ because close may have begun after the first check.
    if (closed_.load()) return;
    // Rooms are copied out so lock_ is not held while the lister or the mailer runs.
    for (const auto& row : db().query("SELECT id, baseline, generation FROM rooms WHERE enabled = 1 ORDER BY rowid")) {
      rooms.push_back({row.text("id"), row.integer("baseline"), row.integer("generation")});
    }
  }
  for (const Room& room : rooms) {
    Json settings;
    {
      // Settings are read under the mailer's own lock; this copy builds the notice and is what the
      // pre-send check compares against.
      std::lock_guard mailer(mailer_->lock());
      settings = mailer_->settings();
    }
    // Mail that is off or not for exactly one recipient only pauses: nothing is recorded.
    if (!one_recipient(settings)) return;
    // Only summaries after the baseline are listed; an empty page moves on to the next room.
    const Json page = summaries_(Json(room.id), room.baseline, kTickPage);
    for (const Json& summary : page.at("summaries")) {
      const std::string summary_id = summary.at("id").get<std::string>();
      const std::int64_t sequence = summary.at("sequence").get<std::int64_t>();
      {
        std::lock_guard guard(lock_);
        if (closed_.load()) return;
        SqliteTransaction tx(db());
        // A summary already in the outbox, whatever its status, is skipped with the baseline moved
        // past it, and the loop goes on to the next summary.
        if (db().query_one("SELECT id FROM outbox WHERE id = ?", {summary_id})) {
          db().run("UPDATE rooms SET baseline = MAX(baseline, ?) WHERE id = ?", {sequence, room.id});
          tx.commit();
          continue;
        }
        // The preparing row is committed before any mail work, so from here on the summary is
        // never taken up again.
        db().run("INSERT INTO outbox (id, room_id, status, at, outcome) VALUES (?, ?, 'preparing', ?, NULL)",
                 {summary_id, room.id, clock_->now()});
        tx.commit();
      }
      const std::string message = summary_notice(room.id, summary, settings);
      // When run, the callback defers the send if the service is closing, the room is gone,
      // disabled or reconfigured, the summary is at or below the baseline, or the settings differ
      // from the copy the notice was built from; otherwise it marks the row sending.
      const Json outcome = mailer_->delivery().deliver(message, delivery_settings(settings), [&] {
        std::lock_guard guard(lock_);
        // Both lock_ and the mailer's lock are held, so the comparison and the sending mark see
        // one consistent state.
        std::lock_guard mailer(mailer_->lock());
        if (closed_.load()) throw MailDeferred();
        const auto row = db().query_one("SELECT enabled, baseline, generation FROM rooms WHERE id = ?", {room.id});
        if (!row || row->integer("enabled") == 0 || row->integer("generation") != room.generation ||
            sequence <= row->integer("baseline") || mailer_->settings() != settings) {
          throw MailDeferred();
        }
        // Once a row is marked sending, a restart turns it into uncertain rather than sending
        // again.
        db().run("UPDATE outbox SET status = 'sending' WHERE id = ?", {summary_id});
      });
      {
        std::lock_guard guard(lock_);
        SqliteTransaction tx(db());
        // The status returned by the delivery step replaces the row's status, and the full outcome
        // is kept as compact JSON.
        db().run("UPDATE outbox SET status = ?, outcome = ? WHERE id = ?",
                 {outcome.at("status").get<std::string>(), compact_json(outcome), summary_id});
        // MAX keeps a baseline that a configure has since raised from being lowered.
        db().run("UPDATE rooms SET baseline = MAX(baseline, ?) WHERE id = ?", {sequence, room.id});
        tx.commit();
      }
      return;  // one mail per tick
    }
  }
}

void SummaryMail::close() {
  // closed_ is set before waiting on running_, so a running tick returns at its next check and
  // close waits only for the step in progress.
  closed_.store(true);
  std::lock_guard running(running_);
  std::lock_guard guard(lock_);
  // db_ is reset after closing, so a second close, including the destructor's, does nothing.
  if (db_) {
    db_->close();
    db_.reset();
  }
}

}  // namespace talvex::collaboration
