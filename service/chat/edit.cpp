// Chat store: revisioned edits, their pending re-reads and the difference spans of the
// edit history.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "common/sqlite.h"
#include "common/text.h"
#include "service/chat/chat_store.h"

namespace talvex {

namespace {

// A run that matches in both texts: a[a, a+size) equals b[b, b+size). A size of 0 marks the
// closing sentinel that matching_blocks appends.
struct Block {
  std::size_t a = 0, b = 0, size = 0;
};

// Longest common block of a[alo:ahi] and b[blo:bhi] without junk: among equally long blocks
// the one starting earliest in `a`, then earliest in `b` (difflib's find_longest_match).
Block longest_match(const std::u32string& a,
                    const std::unordered_map<char32_t, std::vector<std::size_t>>& b2j, std::size_t alo,
                    std::size_t ahi, std::size_t blo, std::size_t bhi) {
  // With no common character in the range, this empty block at (alo, blo) is returned, and
  // matching_blocks then drops the range.
  Block best{alo, blo, 0};
  // j2len[j]: length of the match ending at a[i - 1] and b[j] (the previous row).
  std::unordered_map<std::size_t, std::size_t> j2len, next;
  // One row per position of `a`, dynamic programming: a match ending at (i, j) extends the one
  // ending at (i-1, j-1). For example, a="abcd" and b="xbcy" give k=1 at (1,1), then k=2 at (2,2),
  // so best becomes {1,1,2}.
  for (std::size_t i = alo; i < ahi; ++i) {
    next.clear();
    auto it = b2j.find(a[i]);
    if (it != b2j.end()) {
      for (std::size_t j : it->second) {
        if (j < blo) continue;
        // b2j lists positions in ascending order, so the first j past bhi ends the scan of this
        // character.
        if (j >= bhi) break;
        std::size_t k = 1;
        if (j > 0) {
          auto prev = j2len.find(j - 1);
          if (prev != j2len.end()) k = prev->second + 1;
        }
        next[j] = k;
        // The strict > keeps the earliest block on ties, since i rises and j rises within a row.
        if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
      }
    }
    // The row just built becomes the previous row; `next` is cleared at the top of the next pass.
    std::swap(j2len, next);
  }
  return best;
}

std::vector<Block> matching_blocks(const std::u32string& a, const std::u32string& b) {
  std::unordered_map<char32_t, std::vector<std::size_t>> b2j;
  for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
  std::vector<Block> blocks;
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  // An explicit stack instead of recursion. The order ranges are taken in does not matter because
  // the blocks are sorted afterwards.
  std::vector<Range> queue{{0, a.size(), 0, b.size()}};
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    const Block m = longest_match(a, b2j, r.alo, r.ahi, r.blo, r.bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    // The gaps left and right of the match are split again only when both sides are nonempty,
    // since a one-sided gap can hold no match.
    if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
    if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  std::vector<Block> joined;
  // Blocks that continue each other in both texts are merged into one run.
  for (const Block& block : blocks) {
    if (!joined.empty() && joined.back().a + joined.back().size == block.a &&
        joined.back().b + joined.back().size == block.b) {
      joined.back().size += block.size;
    } else {
      joined.push_back(block);
    }
  }
  // The zero-length sentinel at the two ends makes chat_edit_changes emit the gap after the last
  // real match.
  joined.push_back({a.size(), b.size(), 0});
  return joined;
}

Json span(const std::u32string& a, const std::u32string& b, std::size_t i1, std::size_t i2, std::size_t j1,
          std::size_t j2, std::int64_t revision, std::string_view editor) {
  // Both ranges nonempty means replace; old text only means delete; otherwise insert. start/end
  // index the new text in code points.
  const char* kind = (i1 < i2 && j1 < j2) ? "replace" : (i1 < i2 ? "delete" : "insert");
  Json out = Json::object();
  out["start"] = j1;
  out["end"] = j2;
  out["kind"] = kind;
  out["before_text"] = encode_utf8(std::u32string_view(a).substr(i1, i2 - i1));
  out["text"] = encode_utf8(std::u32string_view(b).substr(j1, j2 - j1));
  out["revision"] = revision;
  out["marker"] = editor == "user" ? Json(std::string(USER_EDIT_MARKER)) : Json(nullptr);
  return out;
}

using chat_detail::invalid;

}  // namespace

Json chat_edit_changes(std::string_view before, std::string_view after, std::int64_t revision,
                       std::string_view editor) {
  // Text that fails to decode is compared as empty.
  const std::u32string a = decode_utf8(before).value_or(std::u32string());
  const std::u32string b = decode_utf8(after).value_or(std::u32string());
  Json spans = Json::array();
  // Multiplied as long double so huge lengths cannot wrap. For example, 1001 × 1000 = 1,001,000
  // exceeds MAX_DIFF_PRODUCT and takes the single-span path.
  const auto product = static_cast<long double>(a.size()) * static_cast<long double>(b.size());
  if (product > static_cast<long double>(MAX_DIFF_PRODUCT)) {
    if (a == b) return spans;
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The suffix is capped at what the prefix left, so the two never overlap. For example,
    // "aa"→"aaa" gives prefix 2 and suffix 0: an insert at [2,3).
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
      ++suffix;
    }
    spans.push_back(span(a, b, prefix, a.size() - suffix, prefix, b.size() - suffix, revision, editor));
    return spans;
  }
  std::size_t i = 0, j = 0;
  // Each gap between consecutive blocks becomes one span. For example, "abcd"→"xbcy" has blocks
  // {1,1,2} and the sentinel {4,4,0}, which gives replace "a"→"x" at [0,1) and replace "d"→"y" at
  // [3,4).
  for (const Block& block : matching_blocks(a, b)) {
    if (i < block.a || j < block.b) spans.push_back(span(a, b, i, block.a, j, block.b, revision, editor));
    i = block.a + block.size;
    j = block.b + block.size;
  }
  return spans;
}

Json ChatStore::edit(const std::string& identity, std::int64_t message_id, const std::string& text,
                     std::int64_t expected_revision, const ChatAgentIds& required_ai_ids, bool allow_user_override) {
  if (message_id < 1 || expected_revision < 0) {
    throw invalid("Editing requires a message id and a nonnegative expected_revision.");
  }
  // Called only for its checks; the returned copy is discarded.
  validate_text(Json(text));
  Json record;
  {
    std::lock_guard lock(mutex_);
    SqliteDatabase& d = db();
    SqliteTransaction tx(d);
    // Eviction and the recipient snapshot run inside the edit's transaction, before the lookup.
    prune_pass();
    snapshot_ai_recipients(required_ai_ids);
    // The visibility clause makes a message the caller cannot see answer the same 404 as a missing
    // one.
    const auto row = d.query_one(
        "SELECT sender_id, recipient, text FROM messages WHERE id = ?1"
        " AND (sender_id = ?2 OR recipient = ?2 OR recipient = 'all')",
        {message_id, identity});
    if (!row) throw ChatError("CHAT_MESSAGE_UNAVAILABLE", "The message is unavailable to this caller.", 404);
    const std::string sender = row->text("sender_id");
    const std::string recipient = row->text("recipient");
    const std::string current_text = row->text("text");
    // Controller and remote-peer messages are refused even with the user override.
    if (sender == "controller" || chat_detail::is_remote_sender(sender)) {
      throw ChatError("CHAT_EDIT_NOT_ALLOWED", "System messages cannot be edited.", 403);
    }
    if (sender != identity && !(identity == "user" && allow_user_override)) {
      throw ChatError("CHAT_EDIT_NOT_ALLOWED",
                      "Only the sender or the authorized human board user can edit this message.", 403);
    }
    const Json current = build_record(message_id, false, {});
    const std::int64_t revision = current["revision"].get<std::int64_t>();
    // An idempotent retry: the caller resends the text it already stored, with the revision it
    // expected then. For example, expected 2, now at 3, same text and same last editor: the
    // revision-3 record comes back instead of a conflict.
    if (revision > 0 && expected_revision == revision - 1 && text == current_text &&
        current["last_editor_id"] == identity) {
      record = current;  // a retry of the edit that made this revision
      tx.commit();
      return record;
    }
    if (expected_revision != revision) {
      throw ChatError("CHAT_EDIT_CONFLICT", "The message changed. Refresh it before editing again.", 409);
    }
    // Once every required AI has read the current revision, the text is frozen.
    if (current["all_ai_read"].get<bool>()) {
      throw ChatError("CHAT_ALREADY_VIEWED",
                      "All receiving AI have read this revision. It can no longer be edited.", 409);
    }
    // An unchanged text keeps the revision, writes no history and returns without notify.
    if (text == current_text) {
      record = current;
      tx.commit();
      return record;
    }
    const double now = clock_->now();
    const std::int64_t next = revision + 1;
    const Json changes = chat_edit_changes(current_text, text, next, identity);
    d.run("UPDATE messages SET text = ? WHERE id = ?", {text, message_id});
    // chat_edits holds only the newest revision per message; chat_edit_history keeps one row per
    // revision with its spans.
    d.run("INSERT OR REPLACE INTO chat_edits (message_id, revision, edited_at) VALUES (?, ?, ?)",
          {message_id, next, now});
    d.run("INSERT INTO chat_edit_history (message_id, revision, editor_id, edited_at, before_text, after_text,"
          " changes) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {message_id, next, identity, now, current_text, text, spaced_json(changes)});
    // Who must re-read: the message's required AIs, the sender when the user edits someone else's
    // message, and the user when the message reaches them and they are not the editor. The editor
    // is always removed.
    std::set<std::string> pending;
    for (const Json& agent : current["required_ai_ids"]) pending.insert(agent.get<std::string>());
    if (identity == "user" && sender != "user") pending.insert(sender);
    if ((recipient == "user" || recipient == "all") && identity != "user") pending.insert("user");
    pending.erase(identity);
    // Older pending rows are dropped, so only the new revision is pending.
    d.run("DELETE FROM chat_pending_revisions WHERE message_id = ?", {message_id});
    for (const std::string& who : pending) {
      d.run("INSERT INTO chat_pending_revisions (message_id, actor_id, revision) VALUES (?, ?, ?)",
            {message_id, who, next});
    }
    record = build_record(message_id, false, {});
    tx.commit();
  }
  // Runs after the block has released mutex_, so waiters are woken without the store lock held.
  notify();
  return record;
}

}  // namespace talvex
