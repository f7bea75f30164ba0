/*
 * Tests MailDelivery against real SMTP servers run by a Python helper, either in aiosmtpd mode or
 * as a scripted server that follows a JSON list of send, expect, TLS, drip and close steps.
 * Certificates come from a throwaway CA built with the openssl command line once per process. Each
 * ServerProcess spawns the helper, reads the port from the helper's first stdout line, and exposes
 * the helper's JSON-lines log, which the tests check for auth, MAIL FROM, QUIT and unexpected
 * lines. The fixture seals the password with a simulated data protection object, and its delivery
 * unseals with that same object.
 */
#include "collaboration/mail/mail_delivery.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "common/test_temp_folder.h"
#include "collaboration/mail/mail_message.h"
#include "common/crypto.h"
#include "common/files.h"
#include "platform/simulated/simulated_data_protection.h"

// Needed so posix_spawn hands this process's environment, including SSL_CERT_FILE once it is set,
// to the helper.
extern char** environ;

namespace talvex::collaboration {
namespace {

namespace fs = std::filesystem;

using TempFolder = TestTempFolder;

// A CA and two server certificates made with the openssl command line: one for localhost
// and 127.0.0.1, one for another name. The CA is this process's trust root (SSL_CERT_FILE).
struct Certificates {
  // The folder lives as long as the shared static, so the files remain for every test in the
  // process.
  TempFolder dir;
  fs::path ca, cert, key, other_cert, other_key;

  Certificates() {
    const fs::path d = dir.path();
    ca = d / "ca.pem";
    cert = d / "server.pem";
    key = d / "server.key";
    other_cert = d / "other.pem";
    other_key = d / "other.key";
    // The folder path is single-quoted for the shell commands.
    const std::string q = "'" + d.string() + "'";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "'/CN=Talvex Test CA' -keyout " + q + "/ca.key -out " + q + "/ca.pem");
    issue("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    issue("other", "other.example", "subjectAltName=DNS:other.example");
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  void issue(const std::string& name, const std::string& cn, const std::string& san) {
    const std::string q = "'" + dir.path().string() + "'";
    // The extension file holds the subjectAltName line passed to -extfile.
    std::ofstream(dir.path() / (name + ".ext")) << san << "\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + cn +
        "' -keyout " + q + "/" + name + ".key -out " + q + "/" + name + ".csr");
    run("openssl x509 -req -days 2 -in " + q + "/" + name + ".csr -CA " + q + "/ca.pem -CAkey " +
        q + "/ca.key -CAcreateserial -extfile " + q + "/" + name + ".ext -out " + q + "/" + name +
        ".pem");
  }

  // Output is discarded; a nonzero exit status throws, which fails the test that first asked for
  // the certificates.
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
};

// A function-local static, so the certificates are generated once per process, on the first SetUp.
Certificates& certificates() {
  static Certificates shared;
  return shared;
}

// One mail_test_servers.py process; killed when the object goes.
class ServerProcess {
 public:
  // The helper's stdout goes to a pipe from which the parent reads the port line; the log path is
  // appended to the helper's own arguments.
  explicit ServerProcess(std::vector<std::string> args) {
    log_ = dir_.path() / "log.jsonl";
    args.insert(args.begin(), {"/usr/bin/python3", std::string(TALVEX_SOURCE_DIR) + "/collaboration/mail/mail_test_servers.py"});
    args.push_back("--log");
    args.push_back(log_.string());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // The pointers refer to the local args copy, which stays alive through the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn python3");
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives; each poll waits up to 15 seconds, and the loop also stops on
    // end of file or a read error.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("the SMTP server did not start");
    // The first line is taken as the port number.
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  // SIGTERM is followed by waitpid so the helper is reaped before its folder is removed.
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const { return port_; }
  const fs::path& folder() const { return dir_.path(); }

  // Rereads the whole log file on each call and parses each line as JSON.
  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
    return entries;
  }
  // The log once the scripted connection has ended.
  std::vector<Json> log_when_done() const {
    // Polls up to 200 times at 50 ms intervals, about 10 seconds, for a final "done" event, and
    // then returns whatever has been logged.
    for (int i = 0; i < 200; ++i) {
      auto entries = log();
      if (!entries.empty() && entries.back().value("event", "") == "done") return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log();
  }
  // Reads the log as it stands, which lets the hook check that MAIL FROM has not arrived yet.
  bool saw(const std::string& event) const {
    for (const auto& e : log()) {
      if (e.value("event", "") == event) return true;
    }
    return false;
  }

 private:
  TempFolder dir_;
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class MailDeliveryTest : public ::testing::Test {
 protected:
  // Builds the certificates before any server starts, so SSL_CERT_FILE is already set.
  void SetUp() override { certificates(); }

  MailDeliverySettings settings(std::uint16_t port, const std::string& tls) {
    MailDeliverySettings s;
    s.host = "localhost";
    s.port = port;
    s.tls = tls;
    s.username = "operator";
    s.from_address = "talvex@example.com";
    s.recipients = {"owner@example.com"};
    // The password is sealed with the fixture's protection_ and Base64-encoded, as deliver
    // expects; the non-ASCII part exercises the UTF-8 check after unsealing.
    s.password_ciphertext = base64_encode(protect_password(&protection_, "s3cret-비밀"));
    return s;
  }

  // The unseal lambda captures this, so the MailDelivery must not outlive the fixture.
  MailDelivery delivery(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return MailDelivery([this](std::string_view sealed) { return unprotect_password(&protection_, sealed); },
                        {}, timeout);
  }

  // The user and password match those in settings(), so login succeeds unless a test changes them.
  ServerProcess aiosmtpd(const std::string& tls, std::vector<std::string> extra = {}) {
    const auto& c = certificates();
    std::vector<std::string> args = {"aiosmtpd", "--tls", tls, "--cert", c.cert.string(), "--key", c.key.string(),
                                     "--user", "operator", "--password", "s3cret-비밀"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ServerProcess(args);
  }

  // The body contains lines made only of "." and a "QUIT" line, so the checks show that dot lines
  // and command-like text survive as message data.
  std::string message() {
    return build_mail_message({{"From", "talvex@example.com"},
                               {"To", "owner@example.com"},
                               {"Subject", "[Talvex] 업무방 요약 저장 알림"},
                               {"Message-ID", message_id("tvx-summary-1")}},
                              "첫 줄\n.\n\r\n.\r\nQUIT\n");
  }

  sim::SimulatedDataProtection protection_{sim::SimulatedPc::in_memory()};
};

TEST_F(MailDeliveryTest, SendsOverStartTlsAndImplicitTlsWithTheHookJustBeforeMailFrom) {
  for (const std::string tls : {"starttls", "ssl"}) {
    ServerProcess server = aiosmtpd(tls);
    int hook_calls = 0;
    // Starts true so the later expectation of false passes only if the hook actually ran and, at
    // that moment, the server had not seen MAIL FROM.
    bool mail_from_before_hook = true;
    const Json outcome = delivery().deliver(message(), settings(server.port(), tls), [&] {
      ++hook_calls;
      mail_from_before_hook = server.saw("mail_from");
    });
    EXPECT_EQ(outcome, Json::parse(R"({"status":"sent","recipient_refusal_count":0,"error_code":null,
        "manual_review_required":false,"data_attempted":true})")) << tls;
    EXPECT_EQ(hook_calls, 1);
    EXPECT_FALSE(mail_from_before_hook);
    const auto log = server.log();
    // Three events per send: authentication first, and the delivered message third, with its
    // recipients and Base64 content.
    ASSERT_EQ(log.size(), 3u) << tls;
    EXPECT_EQ(log[0]["event"], "auth");
    EXPECT_EQ(log[0]["ok"], true);
    // aiosmtpd reports only STARTTLS as TLS; implicit TLS is TLS from the first byte.
    if (tls == "starttls") {
      EXPECT_EQ(log[0]["tls"], true);
    }
    EXPECT_EQ(log[2]["rcpt_tos"], Json::array({"owner@example.com"}));
    // The text's own "." lines and "QUIT" arrive as data, byte for byte.
    EXPECT_EQ(base64_decode(log[2]["content"].get<std::string>()), message()) << tls;
  }
}

TEST_F(MailDeliveryTest, RefusedRecipientsGivePartialOrUncertain) {
  // The server refuses these two addresses and accepts any others.
  ServerProcess server = aiosmtpd("ssl", {"--refuse", "gone@example.com", "--refuse", "away@example.com"});
  auto s = settings(server.port(), "ssl");
  // An address literal is checked against the certificate's IP entry.
  s.host = "127.0.0.1";
  s.recipients = {"owner@example.com", "gone@example.com"};
  const Json partial = delivery().deliver(message(), s, {});
  EXPECT_EQ(partial["status"], "partial_sent");
  EXPECT_EQ(partial["recipient_refusal_count"], 1);
  EXPECT_EQ(partial["error_code"], "MAIL_RECIPIENTS_PARTIALLY_REFUSED");
  EXPECT_EQ(partial["manual_review_required"], true);

  // When every recipient is refused, the outcome is uncertain rather than partial_sent, and it has
  // no recipient_refusal_count.
  s.recipients = {"gone@example.com", "away@example.com"};
  const Json none = delivery().deliver(message(), s, {});
  EXPECT_EQ(none, Json::parse(R"({"status":"uncertain","error_code":"MAIL_SEND_UNCERTAIN",
      "manual_review_required":true,"automatic_retry":false,"data_attempted":true})"));
}

TEST_F(MailDeliveryTest, HookDeferralSendsNoMailFromAndStorageFailuresAreRaised) {
  ServerProcess server = aiosmtpd("starttls");
  const auto s = settings(server.port(), "starttls");
  // A deferral yields a record with only status and data_attempted.
  const Json outcome = delivery().deliver(message(), s, [] { throw MailDeferred(); });
  EXPECT_EQ(outcome, Json::parse(R"({"status":"deferred","data_attempted":false})"));
  // The inner catch checks the code and rethrows, so EXPECT_THROW still sees the ArchiveMailError.
  EXPECT_THROW(
      {
        try {
          delivery().deliver(message(), s, [] {
            throw ArchiveMailError("MAIL_STORAGE_FAILED", "Mail settings or delivery state could not be saved; sending stopped.");
          });
        } catch (const ArchiveMailError& e) {
          EXPECT_EQ(e.code(), "MAIL_STORAGE_FAILED");
          throw;
        }
      },
      ArchiveMailError);
  // Both runs logged in but stopped before MAIL FROM.
  EXPECT_FALSE(server.saw("mail_from"));
  EXPECT_TRUE(server.saw("auth"));
}

TEST_F(MailDeliveryTest, PreSendFailuresPauseWithTheirCodeAndTransience) {
  // This server presents the other.example certificate, so verification fails both by name and by
  // address.
  ServerProcess other = ServerProcess({"aiosmtpd", "--tls", "ssl", "--cert", certificates().other_cert.string(),
                                       "--key", certificates().other_key.string()});
  const Json wrong_name = delivery().deliver(message(), settings(other.port(), "ssl"), {});
  auto by_address = settings(other.port(), "ssl");
  by_address.host = "127.0.0.1";
  EXPECT_EQ(delivery().deliver(message(), by_address, {})["error_code"], "MAIL_TLS_FAILED");
  // TLS failures pause with pre_send_transient false.
  EXPECT_EQ(wrong_name, Json::parse(R"({"status":"paused_pre_send","error_code":"MAIL_TLS_FAILED",
      "manual_review_required":true,"automatic_retry":false,"data_attempted":false,"pre_send_transient":false})"));

  // A port nobody listens on: bind one and close it again.
  std::uint16_t closed_port = 0;
  {
    // The server ends with this scope, so its port then refuses connections, which counts as
    // transient.
    ServerProcess gone = aiosmtpd("ssl");
    closed_port = gone.port();
  }
  const Json refused = delivery().deliver(message(), settings(closed_port, "ssl"), {});
  EXPECT_EQ(refused["error_code"], "MAIL_CONNECTION_FAILED");
  EXPECT_EQ(refused["pre_send_transient"], true);

  ServerProcess server = aiosmtpd("starttls");
  auto bad_password = settings(server.port(), "starttls");
  // The wrong password is sealed correctly, so unsealing succeeds and the server's refusal gives
  // MAIL_AUTH_FAILED with transient false.
  bad_password.password_ciphertext = base64_encode(protect_password(&protection_, "wrong"));
  const Json auth = delivery().deliver(message(), bad_password, {});
  EXPECT_EQ(auth["error_code"], "MAIL_AUTH_FAILED");
  EXPECT_EQ(auth["pre_send_transient"], false);

  auto foreign = settings(server.port(), "starttls");
  // Data sealed by a separate protection instance cannot be opened by protection_, so the outcome
  // is MAIL_CREDENTIAL_UNAVAILABLE with no pre_send_transient key.
  sim::SimulatedDataProtection elsewhere(sim::SimulatedPc::in_memory());
  foreign.password_ciphertext = base64_encode(protect_password(&elsewhere, "s3cret"));
  const Json credential = delivery().deliver(message(), foreign, {});
  EXPECT_EQ(credential, Json::parse(R"({"status":"paused_pre_send","error_code":"MAIL_CREDENTIAL_UNAVAILABLE",
      "manual_review_required":true,"automatic_retry":false,"data_attempted":false})"));
  EXPECT_FALSE(server.saw("mail_from"));
}

// A scripted server: a STARTTLS greeting and EHLO, then what the case adds.
std::vector<Json> starttls_opening(const std::string& auth_offer) {
  // After the handshake, the final element is the EHLO reply, which a case may replace; each case
  // appends the steps that follow.
  return {Json::array({"send", "220 scripted ESMTP\r\n"}),
          Json::array({"expect", "EHLO"}),
          Json::array({"send", "250-scripted\r\n250 STARTTLS\r\n"}),
          Json::array({"expect", "STARTTLS"}),
          Json::array({"send", "220 go ahead\r\n"}),
          Json::array({"tls"}),
          Json::array({"expect", "EHLO"}),
          Json::array({"send", "250-scripted\r\n250 AUTH " + auth_offer + "\r\n"})};
}

TEST_F(MailDeliveryTest, ScriptedServerRepliesAreClassifiedByStageAndCode) {
  // A transient of nullopt means the key must be absent; an empty username skips login; timeout is
  // passed to delivery for that case.
  struct Case {
    std::string name;
    std::vector<Json> script;
    std::string status;
    std::string code;
    std::optional<bool> transient;
    std::string username = "operator";
    std::chrono::milliseconds timeout = std::chrono::seconds(3);
  };
  auto with = [](std::vector<Json> head, std::vector<Json> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A 421 greeting is a 4xx reply while the client is being built, so it gives
  // MAIL_CONNECTION_FAILED with transient true; a missing EHLO reply times out after 500 ms, which
  // gives MAIL_PREPARATION_FAILED with transient true; a drop after MAIL FROM gives uncertain.
  const std::vector<Case> cases = {
      {"greeting 421", {Json::array({"send", "421 busy, try later\r\n"})}, "paused_pre_send", "MAIL_CONNECTION_FAILED", true},
      {"auth 535", with(starttls_opening("PLAIN LOGIN"), {Json::array({"expect", "AUTH PLAIN"}), Json::array({"send", "535 5.7.8 bad credentials\r\n"})}),
       "paused_pre_send", "MAIL_AUTH_FAILED", false},
      {"auth 454", with(starttls_opening("LOGIN"), {Json::array({"expect", "AUTH LOGIN"}), Json::array({"send", "454 4.7.0 try later\r\n"})}),
       "paused_pre_send", "MAIL_AUTH_FAILED", true},
      {"no STARTTLS offered", {Json::array({"send", "220 scripted\r\n"}), Json::array({"expect", "EHLO"}), Json::array({"send", "250-scripted\r\n250 AUTH PLAIN\r\n"})},
       "paused_pre_send", "MAIL_TLS_FAILED", false},
      {"STARTTLS refused", {Json::array({"send", "220 scripted\r\n"}), Json::array({"expect", "EHLO"}), Json::array({"send", "250-scripted\r\n250 STARTTLS\r\n"}),
                             Json::array({"expect", "STARTTLS"}), Json::array({"send", "454 TLS not available\r\n"})},
       "paused_pre_send", "MAIL_TLS_FAILED", false},
      {"no reply to EHLO", {Json::array({"send", "220 scripted\r\n"}), Json::array({"expect", "EHLO"})},
       "paused_pre_send", "MAIL_PREPARATION_FAILED", true, "operator", std::chrono::milliseconds(500)},
      {"EHLO 451", {Json::array({"send", "220 scripted\r\n"}), Json::array({"expect", "EHLO"}), Json::array({"send", "451 local error\r\n"})},
       "paused_pre_send", "MAIL_PREPARATION_FAILED", true},
      {"drop after MAIL FROM", with(starttls_opening("PLAIN"), {Json::array({"expect", "AUTH PLAIN"}), Json::array({"send", "235 ok\r\n"}),
                                                               Json::array({"expect", "MAIL FROM:<talvex@example.com>"}), Json::array({"close"})}),
       "uncertain", "MAIL_SEND_UNCERTAIN", std::nullopt},
      // Each byte well inside the time-out, the whole reply far outside it: the time-out holds
      // for the reply, not for each read.
      {"greeting dripped", {Json::array({"drip", "220 " + std::string(200, 'x') + "\r\n", 0.05})},
       "paused_pre_send", "MAIL_CONNECTION_FAILED", true, "operator", std::chrono::milliseconds(300)},
      {"EHLO reply dripped after STARTTLS",
       [&] {
         // The replacement EHLO reply is about 360 bytes, so dripping at 0.05 s per byte takes
         // about 18 s against a 300 ms time-out; with an empty username no login is attempted.
         auto script = starttls_opening("PLAIN");
         std::string reply;
         for (int i = 0; i < 30; ++i) reply += "250-SIZE" + std::to_string(i) + "\r\n";
         // Replaces the post-TLS EHLO reply with the dripped one.
         script.back() = Json::array({"drip", reply + "250 HELP\r\n", 0.05});
         return script;
       }(),
       "paused_pre_send", "MAIL_PREPARATION_FAILED", true, "", std::chrono::milliseconds(300)},
      // CRAM-MD5 is preferred and answered as RFC 2195's example shows.
      {"CRAM-MD5", with(starttls_opening("LOGIN PLAIN CRAM-MD5"),
                        {Json::array({"expect", "AUTH CRAM-MD5"}),
                         Json::array({"send", "334 " + base64_encode("<1896.697170952@postoffice.reston.mci.net>") + "\r\n"}),
                         Json::array({"expect", base64_encode("tim b913a602c7eda7a495b4e6e7334d3890")}),
                         Json::array({"send", "535 no\r\n"})}),
       "paused_pre_send", "MAIL_AUTH_FAILED", false, "tim"},
  };
  // A step refused with a whole reply is followed by QUIT; one that failed part-way (here the
  // EHLO left unanswered) is not: the server is not waiting for a command then.
  const std::set<std::string> quits = {"auth 535", "auth 454", "no STARTTLS offered", "STARTTLS refused", "EHLO 451",
                                       "CRAM-MD5"};
  for (const auto& c : cases) {
    TempFolder dir;
    // Each case writes its script to its own temporary folder and starts its own server.
    std::ofstream(dir.path() / "script.json") << Json(c.script).dump();
    ServerProcess server({"scripted", "--script", (dir.path() / "script.json").string(), "--cert",
                          certificates().cert.string(), "--key", certificates().key.string()});
    auto s = settings(server.port(), "starttls");
    s.username = c.username;
    const auto timeout = c.timeout;
    // The "tim" case seals its own password so that the CRAM-MD5 response the script expects
    // matches.
    if (c.username == "tim") s.password_ciphertext = base64_encode(protect_password(&protection_, "tanstaaftanstaaf"));
    bool hooked = false;
    // hooked can be true only if delivery got past login, which in these cases happens only for
    // the uncertain outcome.
    const Json outcome = delivery(timeout).deliver(message(), s, [&] { hooked = true; });
    EXPECT_EQ(outcome["status"], c.status) << c.name << " " << outcome.dump();
    EXPECT_EQ(outcome["error_code"], c.code) << c.name;
    EXPECT_EQ(outcome["data_attempted"], c.status == "uncertain") << c.name;
    EXPECT_EQ(hooked, c.status == "uncertain") << c.name;
    if (c.transient) {
      EXPECT_EQ(outcome["pre_send_transient"], *c.transient) << c.name;
    } else {
      EXPECT_FALSE(outcome.contains("pre_send_transient")) << c.name;
    }
    bool quit = false;
    for (const auto& entry : server.log_when_done()) {
      // QUIT counts if any logged line is exactly "QUIT"; an "unexpected" entry means the client
      // sent something the script did not expect.
      quit = quit || entry.value("line", "") == "QUIT";
      EXPECT_FALSE(entry.contains("unexpected")) << c.name << " " << entry.dump();
      // Never a login in plain text.
      if (c.name == "no STARTTLS offered" || c.name == "STARTTLS refused") {
        EXPECT_NE(entry.value("line", "").rfind("AUTH", 0), 0u) << c.name;
      }
    }
    EXPECT_EQ(quit, quits.contains(c.name)) << c.name;
  }
}

// The table covers the 4xx limits 421 and 499 and the neighbours 399 and 500; for kinds other than
// kReply the code is ignored, so kTls with 454 is still false.
TEST(PreSendTransient, OnlyPassingNetworkTroubleAnd4xxRepliesAreWorthRetrying) {
  using smtp::FailureKind;
  const struct {
    FailureKind kind;
    int code;
    bool transient;
  } cases[] = {
      {FailureKind::kTimeout, 0, true},           {FailureKind::kConnectionRefused, 0, true},
      {FailureKind::kConnectionReset, 0, true},   {FailureKind::kConnectionClosed, 0, true},
      {FailureKind::kResolveTemporary, 0, true},  {FailureKind::kResolveFailed, 0, false},
      {FailureKind::kTls, 454, false},            {FailureKind::kReply, 421, true},
      {FailureKind::kReply, 499, true},           {FailureKind::kReply, 500, false},
      {FailureKind::kReply, 399, false},          {FailureKind::kProtocol, 0, false},
      {FailureKind::kNetwork, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pre_send_transient(smtp::SmtpError(c.kind, "x", c.code)), c.transient)
        << static_cast<int>(c.kind) << " " << c.code;
  }
}

TEST(CurrentUserProtection, SealsAndOpensOnlyForTheSameUser) {
  auto pc = sim::SimulatedPc::in_memory();
  sim::SimulatedDataProtection dp(pc);
  // An embedded NUL, giving length 9, checks that sealing round-trips binary data.
  const std::string secret("pass\0word", 9);
  const std::string sealed = protect_password(&dp, secret);
  EXPECT_NE(sealed, secret);
  EXPECT_EQ(unprotect_password(&dp, sealed), secret);
  // The simulated platform journals exactly one protect and one unprotect call, and the test
  // checks the flags and the absence of entropy, description and prompt on each.
  const auto journal = pc->journal_entries();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["call"], "CryptProtectData");
  EXPECT_EQ(journal[1]["call"], "CryptUnprotectData");
  for (const auto& entry : journal) {
    EXPECT_EQ(entry["flags"], 1);
    EXPECT_EQ(entry["entropy"], false);
    EXPECT_EQ(entry["description"], false);
    EXPECT_EQ(entry["prompt"], false);
  }

  // After the user name changes, the earlier sealed data cannot be opened, and neither can
  // unsealed text; both give the "could not protect or open" message, while a null protection
  // object gives the "unavailable" message.
  pc->update([](Json& s) { s["system"]["user_name"] = "another"; });
  auto refused = [&](auto&& f, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const ArchiveMailError& e) {
      EXPECT_EQ(e.code(), "MAIL_CREDENTIAL_UNAVAILABLE");
      EXPECT_EQ(e.message(), message);
    }
  };
  refused([&] { unprotect_password(&dp, sealed); }, "Windows could not protect or open this user's mail credential.");
  refused([&] { unprotect_password(&dp, "not sealed"); }, "Windows could not protect or open this user's mail credential.");
  refused([&] { protect_password(nullptr, "x"); }, "Windows current-user credential protection is unavailable.");
  // No buffers remain live after either the successful or the failed calls.
  EXPECT_EQ(dp.live_buffers(), 0u);
}

}  // namespace
}  // namespace talvex::collaboration
