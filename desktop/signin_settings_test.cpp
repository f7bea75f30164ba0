/*
 * Tests SigninSettingsController against FakeLayer, an in-memory layer that logs every write and
 * lets a hook change state or throw between calls. Each test gets a fresh temporary root and
 * controller, reads status for the current revision, and sends apply or restore bodies that echo
 * it. The assertions cover the status fields, which values are written and in what order, the
 * backup files and their modes, the rollback details after failures, and which damaged backups are
 * refused. Test cases that share the fixture call TearDown and SetUp themselves so that no state
 * leaks between them.
 */
#include "desktop/signin_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "common/crypto.h"
#include "common/files.h"

namespace talvex::desktop {
namespace {

namespace fs = std::filesystem;

// kScheme is the fake's default active scheme. Tests switch to kOther to model a scheme change,
// which the controller reports as SIGNIN_STALE.
constexpr const char* kScheme = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* kOther = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

// An in-memory Windows: the three values, the active scheme, the guard's answer, and hooks
// that act between calls.
class FakeLayer : public SigninSettingsLayer {
 public:
  // Tests overwrite the context with another string to model a different user taking the console
  // between calls.
  std::string context = signin_user_context("sid-bytes", 1);
  std::string scheme = kScheme;
  // The three values are Json rather than integers, so tests can plant null, 2^32, 2 or a boolean,
  // each of which the controller must report as SIGNIN_UNSUPPORTED.
  Json delay = 900;
  Json ac = 1;
  Json dc = 1;
  // When set, guard throws this error, which models a refusal by the platform guard.
  std::optional<SigninSettingsError> guard_error;
  // The hook receives names such as "guard", "read_ac", "write_delay" or "apply_scheme". It may
  // throw to fail that call, or change fields to model a change made by someone else.
  std::function<void(const std::string& call)> before;  // runs before every call
  // Each write appends "name=value" in call order, and reads never append. Tests compare this list
  // to prove which values were written and in what order, or that nothing was written.
  std::vector<std::string> writes;
  // Counts the apply_scheme calls that passed the scheme check.
  int applied = 0;

  std::string guard() override {
    hook("guard");
    if (guard_error) throw *guard_error;
    return context;
  }
  std::string active_scheme() override { hook("active_scheme"); return scheme; }
  Json read_delay() override { hook("read_delay"); return delay; }
  void write_delay(std::uint32_t v) override {
    hook("write_delay");
    writes.push_back("delay_seconds=" + std::to_string(v));
    delay = v;
  }
  // The scheme argument is ignored. The source "ac" selects ac, and any other source selects dc.
  Json read_resume(const std::string& s, const std::string& source) override {
    hook("read_" + source);
    (void)s;
    return source == "ac" ? ac : dc;
  }
  void write_resume(const std::string&, const std::string& source, std::uint32_t v) override {
    hook("write_" + source);
    writes.push_back("resume_" + source + "=" + std::to_string(v));
    (source == "ac" ? ac : dc) = v;
  }
  // The fake throws SIGNIN_STALE if the scheme given is no longer the active one, so a hook that
  // switches the scheme just before this call makes the confirmation fail.
  void apply_scheme(const std::string& s) override {
    hook("apply_scheme");
    if (s != scheme) throw SigninSettingsError("SIGNIN_STALE");
    ++applied;
  }

 private:
  // The hook runs before the fake's own work, so a throwing hook stops the write and leaves both
  // the value and the writes log unchanged.
  void hook(const std::string& call) {
    if (before) before(call);
  }
};

class SigninSettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Each test gets its own random root, and TearDown removes the whole tree.
    root_ = fs::temp_directory_path() / ("signin-test-" + new_uuid_hex());
    // The folder is not created here. Tests check that the controller creates it, and its parent,
    // only when it has a backup to write.
    folder_ = root_ / "data" / "signin-settings-backup";
    layer_ = std::make_shared<FakeLayer>();
    controller_ = std::make_unique<SigninSettingsController>(folder_, layer_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Status carries the revision, and apply and restore bodies must echo it exactly.
  std::string revision() { return controller_->status().at("revision"); }
  // This is the exact apply form the controller accepts. Any variation is refused, as
  // BodiesOtherThanTheExactConfirmedFormAreRefused shows.
  Json apply_body() { return Json{{"mode", "never"}, {"confirmed", true}, {"expected_revision", revision()}}; }
  Json restore_body() { return Json{{"confirmed", true}, {"expected_revision", revision()}}; }
  // An apply that writes a backup: the scheme reads back a timeout to keep.
  void apply_with_backup() {
    // These values differ from the never target, so the apply has writes to make and writes a
    // backup. An unchanged apply creates no folder at all.
    layer_->delay = 900;
    layer_->ac = 1;
    layer_->dc = 1;
    controller_->apply(apply_body());
  }

  // Lists the names in the backup folder that start with the prefix, returning an empty list when
  // the folder does not exist.
  std::vector<std::string> files(const std::string& prefix) {
    std::vector<std::string> out;
    if (!fs::exists(folder_)) return out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  // Reads the main backup, capped at 1 MiB, and returns the "record" object from inside its
  // envelope.
  Json main_record() {
    return parse_strict(*read_file_capped(folder_ / kBackupFile, 1 << 20)).at("record");
  }

  SigninSettingsError expect_error(const std::function<void()>& call, const std::string& code, int status) {
    try {
      call();
    } catch (const SigninSettingsError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.message(), signin_message(code));
      return e;
    }
    ADD_FAILURE() << "no error, expected " << code;
    return SigninSettingsError(code);
  }

  fs::path root_, folder_;
  std::shared_ptr<FakeLayer> layer_;
  std::unique_ptr<SigninSettingsController> controller_;
};

// The revision is the SHA-256 of the canonical ASCII JSON of the context, the scheme and the three
// values. Any change to one of them therefore gives a new revision, which the stale-revision cases
// rely on.
TEST_F(SigninSettingsTest, StatusReportsTheSnapshotAndWritesNothing) {
  const Json status = controller_->status();
  const Json snapshot{{"context", layer_->context}, {"scheme", kScheme},
                      {"values", {{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}}};
  EXPECT_EQ(status.at("revision"), sha256_hex(canonical_json_ascii(snapshot)));
  // The mode is "custom" because 900/1/1 is not the never target.
  EXPECT_EQ(status.at("mode"), "custom");
  EXPECT_EQ(status.at("current"), snapshot.at("values"));
  EXPECT_EQ(status.at("supported"), true);
  EXPECT_EQ(status.at("backup_available"), false);
  EXPECT_EQ(status.at("changed"), false);
  EXPECT_EQ(status.at("configuration_verified"), false);
  EXPECT_EQ(status.at("settings_read_verified"), true);
  EXPECT_EQ(status.at("whole_os_lock_behavior_verified"), false);
  // Status must not create even the folder's parent.
  EXPECT_FALSE(fs::exists(folder_.parent_path()));
  EXPECT_TRUE(layer_->writes.empty());
}

TEST_F(SigninSettingsTest, StatusReportsEachFailureAsARecord) {
  struct Case {
    std::function<void(FakeLayer&)> set;
    std::string code;
  } cases[] = {
      {[](FakeLayer& l) { l.guard_error = SigninSettingsError("SIGNIN_UNSUPPORTED", 501); }, "SIGNIN_UNSUPPORTED"},
      {[](FakeLayer& l) { l.guard_error = SigninSettingsError("SIGNIN_MANAGED"); }, "SIGNIN_MANAGED"},
      {[](FakeLayer& l) { l.delay = nullptr; }, "SIGNIN_UNSUPPORTED"},
      {[](FakeLayer& l) { l.delay = 4294967296LL; }, "SIGNIN_UNSUPPORTED"},
      {[](FakeLayer& l) { l.ac = 2; }, "SIGNIN_UNSUPPORTED"},
      {[](FakeLayer& l) { l.dc = true; }, "SIGNIN_UNSUPPORTED"},
      {[](FakeLayer& l) { l.before = [](const std::string& c) { if (c == "read_dc") throw SigninNativeError("x", 5); }; },
       "SIGNIN_PERMISSION_DENIED"},
      {[](FakeLayer& l) { l.before = [](const std::string& c) { if (c == "read_dc") throw SigninNativeError("x", 1260); }; },
       "SIGNIN_PERMISSION_DENIED"},
      {[](FakeLayer& l) { l.before = [](const std::string& c) { if (c == "read_ac") throw SigninNativeError("x", 2); }; },
       "SIGNIN_NATIVE_FAILED"},
      {[](FakeLayer& l) { l.before = [](const std::string& c) { if (c == "read_ac") throw std::runtime_error("x"); }; },
       "SIGNIN_NATIVE_FAILED"},
      // The scheme switches while the values are read.
      {[](FakeLayer& l) { l.before = [&l](const std::string& c) { if (c == "read_dc") l.scheme = kOther; }; },
       "SIGNIN_STALE"},
  };
  // Every failure comes back inside the status record as a code and message with a null revision,
  // rather than being thrown.
  for (const auto& c : cases) {
    // Each case gets a fresh layer and controller so that an earlier case's hook or planted value
    // cannot carry over. folder_ is shared, which works because status writes nothing.
    layer_ = std::make_shared<FakeLayer>();
    controller_ = std::make_unique<SigninSettingsController>(folder_, layer_);
    c.set(*layer_);
    const Json status = controller_->status();
    EXPECT_EQ(status.at("supported"), false) << c.code;
    EXPECT_EQ(status.at("code"), c.code);
    EXPECT_EQ(status.at("message"), signin_message(c.code));
    EXPECT_EQ(status.at("revision"), nullptr);
    EXPECT_EQ(status.at("mode"), "unknown");
    EXPECT_EQ(status.at("settings_read_verified"), false);
  }
}

TEST_F(SigninSettingsTest, BodiesOtherThanTheExactConfirmedFormAreRefused) {
  const std::string rev = revision();
  std::string upper = rev;
  // The upper-cased copy shows that the revision is compared case-sensitively, and rev.substr(1)
  // shows that the length must match too.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The refused bodies are: confirmed not exactly true, a wrong revision, mode other than "never",
  // an extra key, a missing mode, and a non-object body.
  const Json applies[] = {
      Json{{"mode", "never"}, {"confirmed", false}, {"expected_revision", rev}},
      Json{{"mode", "never"}, {"confirmed", 1}, {"expected_revision", rev}},
      Json{{"mode", "never"}, {"confirmed", true}, {"expected_revision", upper}},
      Json{{"mode", "never"}, {"confirmed", true}, {"expected_revision", rev.substr(1)}},
      Json{{"mode", "custom"}, {"confirmed", true}, {"expected_revision", rev}},
      Json{{"mode", "never"}, {"confirmed", true}, {"expected_revision", rev}, {"extra", 1}},
      Json{{"confirmed", true}, {"expected_revision", rev}},
      Json::array(),
  };
  for (const Json& body : applies) expect_error([&] { controller_->apply(body); }, "invalid_argument", 400);
  // Restore refuses a "mode" key, which is the one key in which the apply form differs from the
  // restore form.
  expect_error([&] { controller_->restore(Json{{"mode", "never"}, {"confirmed", true}, {"expected_revision", rev}}); },
               "invalid_argument", 400);
  EXPECT_TRUE(layer_->writes.empty());
}

TEST_F(SigninSettingsTest, ApplyWritesOneValueAtATimeThenRestoreBringsBackTheEarlierValues) {
  const Json applied = controller_->apply(apply_body());
  // The values are written one at a time in the order ac, dc, delay. The delay target, 4294967295,
  // is the largest 32-bit unsigned value.
  EXPECT_EQ(layer_->writes, (std::vector<std::string>{"resume_ac=0", "resume_dc=0", "delay_seconds=4294967295"}));
  EXPECT_EQ(applied.at("mode"), "never");
  EXPECT_EQ(applied.at("changed"), true);
  EXPECT_EQ(applied.at("configuration_verified"), true);
  EXPECT_EQ(applied.at("backup_available"), true);
  // apply_scheme is called exactly once, after the writes.
  EXPECT_EQ(layer_->applied, 1);
  const Json rec = main_record();
  EXPECT_EQ(rec.at("verified"), true);
  // The record keeps the values from before the apply as "previous" and the never target as
  // "target". A restore writes back "previous".
  EXPECT_EQ(rec.at("previous"), (Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}));
  EXPECT_EQ(rec.at("target"), signin_never());
  // A successful apply leaves two files with the backup prefix and no pending file.
  EXPECT_EQ(files("signin-backup-").size(), 2u);
  EXPECT_TRUE(files("signin-pending-").empty());
  // The folder must be owner-only (0700), and every file starting with "signin-" must be 0600.
  struct stat folder {};
  ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  for (const auto& name : files("signin-")) {
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // The main file's bytes are saved to show that restore does not rewrite it.
  const std::string main_before = *read_file_capped(folder_ / kBackupFile, 1 << 20);

  const Json restored = controller_->restore(restore_body());
  EXPECT_EQ(restored.at("mode"), "custom");
  EXPECT_EQ(restored.at("current"), (Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}));
  EXPECT_EQ(restored.at("changed"), true);
  // After the restore, the backup is no longer offered even though the main file's bytes are
  // unchanged, and two more backup-prefixed files appear.
  EXPECT_EQ(restored.at("backup_available"), false);
  EXPECT_EQ(files("signin-backup-").size(), 4u);
  EXPECT_EQ(*read_file_capped(folder_ / kBackupFile, 1 << 20), main_before);
  // Nothing left to restore from.
  expect_error([&] { controller_->restore(restore_body()); }, "SIGNIN_RESTORE_CONFLICT", 409);
}

TEST_F(SigninSettingsTest, ABackupFolderLeftOpenByAnEarlierBuildIsMadeOwnerOnly) {
  // Masking with 07777 means the special bits must also be cleared, not just the group and other
  // permission bits.
  for (const mode_t earlier : {0755, 0777, 0711}) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_EQ(::chmod(folder_.c_str(), earlier), 0);
    apply_with_backup();
    struct stat folder {};
    ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << std::oct << earlier;
  }
}

TEST_F(SigninSettingsTest, ABackupFolderThatIsALinkIsUsedWithoutChangingTheModeOfItsTarget) {
  // The folder is replaced by a symlink to a 0755 directory. The apply must write its backup
  // through the link and leave the target's mode as it was.
  const fs::path target = folder_.parent_path() / "linked-backups";
  fs::remove_all(folder_);
  fs::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, folder_);
  apply_with_backup();
  struct stat linked {};
  ASSERT_EQ(::stat(target.c_str(), &linked), 0);
  EXPECT_EQ(linked.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(target / "signin-settings-backup.json"));
}

TEST_F(SigninSettingsTest, ApplyAndRestoreRefusals) {
  struct Case {
    const char* name;
    std::function<void(SigninSettingsTest&)> run;
  } cases[] = {
      {"stale revision after a scheme switch",
       [](SigninSettingsTest& t) {
         // The body is built before the scheme changes, so it carries the old revision.
         Json body = t.apply_body();
         t.layer_->scheme = kOther;
         t.expect_error([&] { t.controller_->apply(body); }, "SIGNIN_STALE", 409);
       }},
      {"stale revision after a value change",
       [](SigninSettingsTest& t) {
         Json body = t.apply_body();
         t.layer_->delay = 600;
         t.expect_error([&] { t.controller_->apply(body); }, "SIGNIN_STALE", 409);
       }},
      {"restore without a backup",
       [](SigninSettingsTest& t) { t.expect_error([&] { t.controller_->restore(t.restore_body()); }, "SIGNIN_RESTORE_CONFLICT", 409); }},
      {"a guard refusal",
       [](SigninSettingsTest& t) {
         Json body = t.apply_body();
         t.layer_->guard_error = SigninSettingsError("SIGNIN_SESSION_UNAVAILABLE");
         t.expect_error([&] { t.controller_->apply(body); }, "SIGNIN_SESSION_UNAVAILABLE", 409);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown followed by SetUp gives each case a new root, layer and controller. The checks
    // after each case show that every refusal happens before any write and before the folder is
    // created.
    TearDown();
    SetUp();
    c.run(*this);
    EXPECT_TRUE(layer_->writes.empty());
    EXPECT_FALSE(fs::exists(folder_));
  }
}

TEST_F(SigninSettingsTest, RestoreAfterAHandChangeIsAConflict) {
  controller_->apply(apply_body());
  // A change made after the apply makes the current values differ from the target. Restore then
  // refuses rather than overwrite it, and keeps both backup files.
  layer_->delay = 600;
  // The log is cleared after the apply so that only writes made during the restore would show.
  layer_->writes.clear();
  expect_error([&] { controller_->restore(restore_body()); }, "SIGNIN_RESTORE_CONFLICT", 409);
  EXPECT_TRUE(layer_->writes.empty());
  EXPECT_EQ(files("signin-backup-").size(), 2u);
}

TEST_F(SigninSettingsTest, AnUnchangedApplyWritesNothing) {
  // When the values already equal the target, apply reports changed=false but still verified, and
  // creates no folder.
  layer_->delay = kNeverDelay;
  layer_->ac = 0;
  layer_->dc = 0;
  const Json out = controller_->apply(apply_body());
  EXPECT_EQ(out.at("changed"), false);
  EXPECT_EQ(out.at("configuration_verified"), true);
  EXPECT_EQ(out.at("mode"), "never");
  EXPECT_TRUE(layer_->writes.empty());
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(SigninSettingsTest, OnlyTheValuesThatDifferAreWritten) {
  layer_->ac = 0;
  controller_->apply(apply_body());
  // ac already equals the target, so it is skipped, and the order of the other two writes is kept.
  EXPECT_EQ(layer_->writes, (std::vector<std::string>{"resume_dc=0", "delay_seconds=4294967295"}));
}

// Failures during the writes: what the rollback restores, what it leaves, and the error.
TEST_F(SigninSettingsTest, FailuresDuringTheWritesRollBackOnlyThisRequestsValues) {
  // Each case arms a hook on a fresh layer, then checks the error code and status, the rollback
  // details, and the three values left after the failure.
  struct Case {
    const char* name;
    std::function<void(FakeLayer&)> arm;
    std::string code;
    int status;
    Json rollback;
    Json values_after;
  } cases[] = {
      {"resume_dc set to 1 by someone after it was written: nothing of ours to undo there",
       [](FakeLayer& l) {
         // The hook fires on the guard call made after two writes, once dc has been written as 0.
         // It puts dc back to 1, which the rollback finds already equal to the earlier value, so
         // the rollback reports restored while the error is still SIGNIN_STALE.
         l.before = [&l](const std::string& c) { if (c == "guard" && l.dc == 0 && l.writes.size() == 2) l.dc = 1; };
       },
       "SIGNIN_STALE", 409, Json{{"attempted", true}, {"restored", true}, {"conflict", false}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"resume_dc set to another value after it was written: kept, the rest restored",
       [](FakeLayer& l) {
         // The value 7 is neither the target nor the earlier value, so the rollback leaves it in
         // place and reports a conflict.
         l.before = [&l](const std::string& c) { if (c == "guard" && l.dc == 0 && l.writes.size() == 2) l.dc = 7; };
       },
       "SIGNIN_ROLLBACK_INCOMPLETE", 409,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 7}}},
      {"the delay write fails",
       [](FakeLayer& l) { l.before = [](const std::string& c) { if (c == "write_delay") throw SigninNativeError("RegSetValueExW", 2); }; },
       "SIGNIN_NATIVE_FAILED", 503, Json{{"attempted", true}, {"restored", true}, {"conflict", false}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"a write reads back differently",
       [](FakeLayer& l) { l.before = [&l](const std::string& c) { if (c == "read_delay" && l.writes.size() == 3) l.delay = 5; }; },
       "SIGNIN_ROLLBACK_INCOMPLETE", 503,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 5}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"the delay value turns unreadable (another type) after it was written: it stays, the rest is restored",
       [](FakeLayer& l) {
         // This throws on every delay read after the third write, that is, on the read-back check
         // and on the rollback read. The written target therefore stays in place as unreadable.
         l.before = [&l](const std::string& c) {
           if (c == "read_delay" && l.writes.size() >= 3) throw SigninSettingsError("SIGNIN_UNSUPPORTED", 409);
         };
       },
       "SIGNIN_ROLLBACK_INCOMPLETE", 409,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 4294967295u}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"the delay value cannot be read at all in the rollback",
       [](FakeLayer& l) {
         // std::function copies the lambda, so a shared_ptr lets every copy see the flag. The flag
         // makes the delay read fail only during the rollback that follows the failed delay write.
         auto write_failed = std::make_shared<bool>(false);
         l.before = [&l, write_failed](const std::string& c) {
           if (c == "write_delay") {
             *write_failed = true;
             throw SigninNativeError("RegSetValueExW", 5);
           }
           if (c == "read_delay" && *write_failed && l.writes.size() == 2) throw SigninNativeError("RegQueryValueExW", 5);
         };
       },
       "SIGNIN_ROLLBACK_INCOMPLETE", 503,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"another user takes the console after the first write",
       [](FakeLayer& l) { l.before = [&l](const std::string& c) { if (c == "guard" && l.writes.size() == 1) l.context = std::string(64, 'a'); }; },
       "SIGNIN_ROLLBACK_INCOMPLETE", 409,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 0}, {"resume_dc", 1}}},
      {"the scheme is switched before the confirmation",
       [](FakeLayer& l) { l.before = [&l](const std::string& c) { if (c == "apply_scheme") l.scheme = kOther; }; },
       "SIGNIN_STALE", 409, Json{{"attempted", true}, {"restored", true}, {"conflict", false}, {"active_scheme_changed", true}},
       Json{{"delay_seconds", 900}, {"resume_ac", 1}, {"resume_dc", 1}}},
      {"the rollback itself fails",
       [](FakeLayer& l) {
         // The delay write fails, and then the rollback's attempt to write dc back from 0 fails as
         // well. The values after the failure show both ac and dc left at 0.
         l.before = [&l](const std::string& c) {
           if (c == "write_delay") throw SigninNativeError("RegSetValueExW", 5);
           if (c == "write_dc" && l.dc == 0) throw SigninNativeError("PowerWriteDCValueIndex", 5);
         };
       },
       "SIGNIN_ROLLBACK_INCOMPLETE", 503,
       Json{{"attempted", true}, {"restored", false}, {"conflict", true}, {"active_scheme_changed", false}},
       Json{{"delay_seconds", 900}, {"resume_ac", 0}, {"resume_dc", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The body is built before the hook is armed, so the status read it needs runs without the
    // hook.
    const Json body = apply_body();
    c.arm(*layer_);
    const SigninSettingsError e = expect_error([&] { controller_->apply(body); }, c.code, c.status);
    EXPECT_EQ(e.details().at("rollback"), c.rollback);
    EXPECT_EQ(e.details().at("configuration_verified"), false);
    // The hook is cleared before the values are read and status is called, so the checks are not
    // disturbed.
    layer_->before = nullptr;
    EXPECT_EQ((Json{{"delay_seconds", layer_->delay}, {"resume_ac", layer_->ac}, {"resume_dc", layer_->dc}}), c.values_after);
    // The main backup stays unverified and is no source for a restore.
    EXPECT_EQ(main_record().at("verified"), false);
    // An unverified main record is never offered as a backup.
    EXPECT_EQ(controller_->status().at("backup_available"), false);
  }
}

TEST_F(SigninSettingsTest, BackupFailures) {
  // The folder cannot be created: nothing is written.
  fs::create_directories(folder_.parent_path());
  { std::ofstream(folder_) << "a file"; }
  // A regular file stands at the folder's path, so the folder cannot be created and the apply
  // fails before any write.
  expect_error([&] { controller_->apply(apply_body()); }, "SIGNIN_BACKUP_FAILED", 503);
  EXPECT_TRUE(layer_->writes.empty());
  fs::remove(folder_);

  // The second backup step fails (the folder is replaced by a file): the writes are undone.
  const fs::path moved = root_ / "moved";
  // At the apply_scheme call, after the values are written, the folder is moved aside and a file
  // put in its place, so the final backup step fails. The exists(moved) check makes the hook fire
  // only once.
  layer_->before = [&](const std::string& c) {
    if (c != "apply_scheme" || fs::exists(moved)) return;
    fs::rename(folder_, moved);
    std::ofstream(folder_) << "a file";
  };
  const SigninSettingsError e = expect_error([&] { controller_->apply(apply_body()); }, "SIGNIN_BACKUP_FAILED", 503);
  layer_->before = nullptr;
  fs::remove(folder_);
  fs::rename(moved, folder_);
  // The rollback restored the values. The main record stays unverified, and only one
  // backup-prefixed file from the first step remains.
  EXPECT_EQ(e.details().at("rollback").at("restored"), true);
  EXPECT_EQ(layer_->delay, 900);
  EXPECT_EQ(layer_->ac, 1);
  EXPECT_EQ(main_record().at("verified"), false);
  EXPECT_EQ(files("signin-backup-").size(), 1u);
  EXPECT_TRUE(files("signin-pending-").empty());
}

TEST_F(SigninSettingsTest, AFailedReplacementRemovesItsPendingFile) {
  // The main backup cannot be replaced (a folder stands in its place): the pending file goes,
  // what was there stays, nothing is written.
  fs::create_directories(folder_ / kBackupFile);
  { std::ofstream(folder_ / kBackupFile / "kept") << "x"; }
  expect_error([&] { controller_->apply(apply_body()); }, "SIGNIN_BACKUP_FAILED", 503);
  EXPECT_TRUE(files("signin-pending-").empty());
  EXPECT_TRUE(fs::exists(folder_ / kBackupFile / "kept"));
  EXPECT_EQ(files("signin-backup-").size(), 1u);
  EXPECT_TRUE(layer_->writes.empty());
}

TEST_F(SigninSettingsTest, DamagedBackupsAreNoBackup) {
  controller_->apply(apply_body());
  ASSERT_EQ(controller_->status().at("backup_available"), true);
  const Json good = main_record();
  // The envelope rebuilds what the controller stores: canonical JSON of the record and its
  // signin_digest. This lets each case change one thing while the digest still matches.
  auto envelope = [](const Json& rec) { return canonical_json(Json{{"record", rec}, {"sha256", signin_digest(rec)}}); };
  auto with = [&](const char* key, Json value) {
    Json rec = good;
    rec[key] = std::move(value);
    return envelope(rec);
  };
  // One variant drops a required key and another adds an unknown one. Both must be refused even
  // though their digests are valid.
  Json missing = good;
  missing.erase("verified");
  Json extra = good;
  extra["note"] = 1;
  const std::pair<const char*, std::string> cases[] = {
      {"too large", envelope(good) + std::string(kMaxBackupBytes, ' ')},
      {"not JSON", "{"},
      {"digest mismatch", canonical_json(Json{{"record", good}, {"sha256", std::string(64, '0')}})},
      {"extra envelope key", canonical_json(Json{{"record", good}, {"sha256", signin_digest(good)}, {"x", 1}})},
      {"missing key", envelope(missing)},
      {"extra key", envelope(extra)},
      {"version 2", with("version", 2)},
      {"version true", with("version", true)},
      {"upper-case context", with("context", std::string(64, 'A'))},
      {"short context", with("context", "ab")},
      {"upper-case scheme", with("scheme", "381B4222-F694-41F0-9685-FF5BB260DF2E")},
      {"other target", with("target", Json{{"delay_seconds", 900}, {"resume_ac", 0}, {"resume_dc", 0}})},
      {"not verified", with("verified", false)},
      {"verified 1", with("verified", 1)},
      {"invalid previous", with("previous", Json{{"delay_seconds", 900}, {"resume_ac", 2}, {"resume_dc", 0}})},
      {"previous as float", with("previous", Json{{"delay_seconds", 900.0}, {"resume_ac", 1}, {"resume_dc", 0}})},
  };
  // Each damaged file must hide the backup from status and make restore a conflict.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    { std::ofstream(folder_ / kBackupFile, std::ios::trunc) << text; }
    EXPECT_EQ(controller_->status().at("backup_available"), false);
    expect_error([&] { controller_->restore(restore_body()); }, "SIGNIN_RESTORE_CONFLICT", 409);
  }
  { std::ofstream(folder_ / kBackupFile, std::ios::trunc) << envelope(good); }
  // Writing the good envelope back makes the backup available again, which proves the earlier
  // refusals came from the damage.
  EXPECT_EQ(controller_->status().at("backup_available"), true);
  // A backup of another scheme or context does not match.
  { std::ofstream(folder_ / kBackupFile, std::ios::trunc) << with("scheme", kOther); }
  EXPECT_EQ(controller_->status().at("backup_available"), false);
}

}  // namespace
}  // namespace talvex::desktop
