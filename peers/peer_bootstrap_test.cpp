/*
 * Tests the LAN pairing bootstrap: parsing and formatting connection numbers, strict base64
 * decoding, and the lifecycle of a BootstrapServer invitation. Joiner plays the joining PC using
 * the same derivation functions the product uses. ServerFixture calls the server directly, always
 * running preflight before accept_start or accept_confirm, as a real request would. A ManualClock
 * shared with the server lets tests move time. The tests pin down error codes and statuses, the
 * budgets of 5 starts and 20 requests per invitation, and single-use sessions.
 */
#include "peers/peer_bootstrap.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "peers/bootstrap_derivation.h"
#include "peers/peer_test_support.h"

namespace talvex::peers {
namespace {

// A connection number is 8 hex digits of the IPv4 address, then the 8-digit password split 4-4.
// For example "C0A80114" gives C0=192, A8=168, 01=1, 14=20, so 192.168.1.20. The 172 cases sit at
// both ends of 172.16/12, and lower-, upper- and mixed-case hex all parse the same way.
TEST(ConnectionNumber, ParsesPrivateAddressesInEitherHexCase) {
  struct Case {
    std::string number;
    std::string host;
    std::string password;
  };
  const std::vector<Case> cases{
      {"0A000001-1234-5678", "10.0.0.1", "12345678"},
      {"0a000001-0000-0042", "10.0.0.1", "00000042"},
      {"C0A80114-9999-0000", "192.168.1.20", "99990000"},
      {"c0a8FFfe-0101-0101", "192.168.255.254", "01010101"},
      {"AC100000-1111-2222", "172.16.0.0", "11112222"},
      {"AC1FFFFF-1111-2222", "172.31.255.255", "11112222"},
      {"0AFFFFFF-1111-2222", "10.255.255.255", "11112222"},
  };
  for (const auto& c : cases) {
    const ConnectionNumber parsed = parse_connection_number(c.number);
    EXPECT_EQ(parsed.host, c.host) << c.number;
    EXPECT_EQ(parsed.password, c.password) << c.number;
  }
  // Formatting writes uppercase hex, so a number parsed from lowercase text does not round-trip to
  // the same string.
  EXPECT_EQ(format_connection_number("10.0.0.1", "12345678"), "0A000001-1234-5678");
  EXPECT_EQ(format_connection_number("192.168.1.20", "00000042"), "C0A80114-0000-0042");
}

// Only 10/8, 172.16/12 and 192.168/16 hosts are accepted, so overlay, public and loopback
// addresses are refused just like malformed text. The other entries break the 8-4-4 layout, the
// '-' separators or the ASCII digit set, or are not strings at all. Every refusal carries the same
// code, status 400 and message.
TEST(ConnectionNumber, RefusesOverlayPublicAndMalformedNumbers) {
  const std::vector<Json> refused{
      "64400001-1234-5678",   // 100.64.0.1: the overlay range is never used here
      "647FFFFF-1234-5678",   // 100.127.255.255
      "08080808-1234-5678",   // 8.8.8.8
      "7F000001-1234-5678",   // loopback
      "AC200000-1234-5678",   // 172.32.0.0, just past 172.16/12
      "C0A90000-1234-5678",   // 192.169.0.0
      "0A000001-123-45678",
      "0A00001-1234-56789",
      "0A000001 1234 5678",
      "0A000001-12a4-5678",
      "0A000001-1234-5678 ",
      "+A000001-1234-5678",
      "0x000001-1234-5678",
      "0A000001-１２３４-5678",
      "",
      12345678,
      nullptr,
  };
  for (const auto& value : refused) {
    expect_code([&] { parse_connection_number(value); }, "PEER_BOOTSTRAP_INVALID", 400, "The pairing data is invalid.");
  }
}

// The second argument demands an exact decoded length (std::nullopt accepts any length), and the
// optional third caps the byte count.
TEST(BootstrapBase64, AcceptsOnlyTheCanonicalPaddedText) {
  const std::string bytes33(33, '\x5a');
  const std::string canonical = base64_encode(bytes33);
  EXPECT_EQ(bootstrap_base64(canonical, 33), bytes33);
  EXPECT_EQ(bootstrap_base64(base64_encode("ab"), std::nullopt), "ab");

  // 32 bytes encode to 44 characters with one '=' because 32 mod 3 is 2, so dropping the last
  // character leaves unpadded text.
  const std::string with_tail = base64_encode(std::string(32, '\xfb'));  // ends "+/s=" style text
  ASSERT_EQ(with_tail.back(), '=');
  std::string url_safe = with_tail;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // This guards the URL-safe case: the encoding must hold at least one '+' or '/' for the swap to
  // change anything.
  ASSERT_NE(url_safe, with_tail);
  std::string non_canonical_bits = base64_encode("a");  // "YQ=="
  non_canonical_bits[1] = 'R';                          // "YR==" decodes to "a" as well

  struct Case {
    std::string name;
    Json value;
    std::optional<std::size_t> exact;
  };
  // Each case keeps every other rule satisfied, so only the named rule can cause the refusal.
  const std::vector<Case> refused{
      {"missing padding", with_tail.substr(0, with_tail.size() - 1), 32},
      {"line break", canonical.substr(0, 20) + "\n" + canonical.substr(20), 33},
      {"CRLF at the end", canonical + "\r\n", 33},
      {"space", " " + canonical, 33},
      {"URL-safe alphabet", url_safe, 32},
      {"stray bits", non_canonical_bits, std::nullopt},
      {"not a string", 33, std::nullopt},
      {"32 bytes for 33", base64_encode(std::string(32, 'a')), 33},
      {"34 bytes for 33", base64_encode(std::string(34, 'a')), 33},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_code([&] { bootstrap_base64(c.value, c.exact); }, "PEER_BOOTSTRAP_INVALID");
  }
  // Each refused text differs from an accepted one only in the rule it breaks.
  EXPECT_EQ(bootstrap_base64(with_tail, 32).size(), 32u);
  // The byte limit, and at most twice it in characters.
  EXPECT_EQ(bootstrap_base64(base64_encode(std::string(48, 'a')), std::nullopt, 48).size(), 48u);
  // 49 bytes is one past the 48-byte cap.
  expect_code([&] { bootstrap_base64(base64_encode(std::string(49, 'a')), std::nullopt, 48); },
              "PEER_BOOTSTRAP_INVALID");
  // 20 characters exceed 18, twice the 9-byte cap, and would decode to 15 bytes in any case.
  expect_code([&] { bootstrap_base64(std::string(20, 'A'), std::nullopt, 9); }, "PEER_BOOTSTRAP_INVALID");
}

// A private host and a 64-character lowercase hex pin, the forms begin accepts. The source lies in
// the same private range, so preflight lets it through.
const std::string kHost = "192.168.1.20";
const std::string kPin(64, 'c');
const std::string kSource = "192.168.1.33";
// An invitation code with the "TVX1-" prefix and a non-empty body, as begin requires.
const std::string kCode = "TVX1-abcDEF_123-xyz";

// The joining PC's steps against a server called directly, from the shared derivations.
struct Joiner {
  std::string password;
  std::string host = kHost;
  std::string pin = kPin;
  // 32 random bytes as 64 lowercase hex characters, fresh for each Joiner. Two Joiners share a
  // nonce only when a test copies it.
  std::string client_nonce = hex_lower(random_bytes(32));
  Json context;
  // Empty until start_body runs, and confirm_body dereferences it. Calls must therefore go
  // start_body, then confirm_body, then open.
  std::optional<Spake2> side;
  Json start;
  BootstrapKeys keys;

  explicit Joiner(std::string password_digits) : password(std::move(password_digits)) {}

  Json start_body() {
    // The context binds host, pin and nonce. Changing any of these fields on a Joiner before this
    // call changes what it claims to the server.
    context = bootstrap_context(host, pin, client_nonce);
    side.emplace(load_bootstrap_crypto().side_a(password, bootstrap_identity(context, 'A'),
                                                bootstrap_identity(context, 'B')));
    start = Json{{"version", 1},
                 {"client_nonce", client_nonce},
                 {"server_host", host},
                 {"server_tls_sha256", pin},
                 {"pake_message", base64_encode(side->message())}};
    return start;
  }
  Json confirm_body(const Json& reply) {
    // The server's pake message must decode to exactly 33 bytes before the exchange can finish.
    const std::string shared = side->finish(bootstrap_base64(reply["pake_message"], 33));
    // The keys depend on the shared secret, both pake messages, the session id and the server
    // nonce. Any field the server saw differently gives different keys and a proof the server
    // rejects.
    keys = bootstrap_keys(load_bootstrap_crypto(), shared, context, start["pake_message"].get<std::string>(),
                          reply["pake_message"].get<std::string>(), reply["session_id"].get<std::string>(),
                          reply["server_nonce"].get<std::string>());
    return Json{{"version", 1},
                {"session_id", reply["session_id"]},
                {"client_nonce", client_nonce},
                {"confirmation", base64_encode(bootstrap_proof(keys.client_key, "client", keys.transcript))}};
  }
  Json open(const Json& reply) const {
    // Checks the server's 32-byte proof first. Then it decrypts with the 12-byte nonce, passing
    // the transcript alongside the ciphertext.
    EXPECT_EQ(bootstrap_base64(reply["server_confirmation"], 32),
              bootstrap_proof(keys.server_key, "server", keys.transcript));
    const auto plain = load_bootstrap_crypto().open(keys.encryption_key, bootstrap_base64(reply["nonce"], 12),
                                                    bootstrap_base64(reply["ciphertext"], std::nullopt),
                                                    keys.transcript);
    EXPECT_TRUE(plain);
    // When decryption fails, the failed EXPECT_TRUE above records it and an empty Json is
    // returned, so the caller's comparison fails too.
    return plain ? parse_strict(*plain) : Json();
  }
};

struct ServerFixture {
  // The server holds the same clock, so advance() here moves the server's notion of time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  BootstrapServer server{clock};
  std::string password;

  // Each call replaces the server's invitation and keeps its password for Joiners built
  // afterwards.
  std::string begin() {
    const Json started = server.begin(kCode, kHost, kPin);
    password = parse_connection_number(started["connection_number"]).password;
    return started["connection_number"].get<std::string>();
  }
  Json start(Joiner& joiner, const std::string& source = kSource) {
    // Preflight comes first as it would for a real request, and each call counts toward the
    // 20-request budget.
    server.preflight(source);
    return server.accept_start(joiner.start_body(), source);
  }
  Json confirm(Joiner& joiner, const Json& reply, const std::string& source = kSource) {
    server.preflight(source);
    return server.accept_confirm(joiner.confirm_body(reply), source);
  }
};

TEST(BootstrapServer, BeginShowsTheNumberAndStatusCountsDownToExpiry) {
  ServerFixture f;
  EXPECT_EQ(f.server.status(),
            (Json{{"active", false}, {"state", "idle"}, {"expires_in_seconds", 0}, {"attempts_remaining", 0}}));
  const Json started = f.server.begin(kCode, "10.0.0.1", kPin);
  EXPECT_EQ(started["connection_number"].get<std::string>().substr(0, 9), "0A000001-");
  EXPECT_EQ(started["expires_in_seconds"], 600);
  EXPECT_EQ(started["local_approval_still_required"], true);
  // Only three keys come back; the password is carried inside the connection number.
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(f.server.status(),
            (Json{{"active", true}, {"state", "waiting"}, {"expires_in_seconds", 600}, {"attempts_remaining", 5}}));
  // Remaining time is rounded down: after 0.4 s, 599.6 s remain and 599 is shown.
  f.clock->advance(0.4);
  EXPECT_EQ(f.server.status()["expires_in_seconds"], 599);
  // At 599.5 s elapsed, 0.5 s remain: the status shows 0 yet is still waiting.
  f.clock->advance(599.1);
  EXPECT_EQ(f.server.status(),
            (Json{{"active", true}, {"state", "waiting"}, {"expires_in_seconds", 0}, {"attempts_remaining", 5}}));
  // At 600 s the invitation is expired, and the attempts then read 0.
  f.clock->advance(0.5);
  EXPECT_EQ(f.server.status(),
            (Json{{"active", false}, {"state", "expired"}, {"expires_in_seconds", 0}, {"attempts_remaining", 0}}));
  expect_code([&] { f.server.preflight(kSource); }, "PEER_BOOTSTRAP_UNAVAILABLE", 409,
              "The pairing invitation is unavailable or expired.");

  // begin works again after expiry, and cancel ends the new invitation the same way.
  f.begin();
  EXPECT_EQ(f.server.cancel()["state"], "cancelled");
  expect_code([&] { f.server.preflight(kSource); }, "PEER_BOOTSTRAP_UNAVAILABLE", 409);
}

TEST(BootstrapServer, BeginRefusesBadCodesHostsAndPins) {
  ServerFixture f;
  // Refused codes are: an empty body, the wrong prefix, a space, '=', one character too many, or a
  // non-string. Refused hosts are overlay, public, zero-padded, a name, or null. Refused pins are
  // uppercase, 63 characters, or non-string.
  const std::vector<std::tuple<Json, Json, Json>> refused{
      {"TVX1-", kHost, kPin},
      {"TVX2-abc", kHost, kPin},
      {"TVX1-ab c", kHost, kPin},
      {"TVX1-abc=", kHost, kPin},
      {"TVX1-" + std::string(32'764, 'a'), kHost, kPin},
      {42, kHost, kPin},
      {kCode, "100.64.0.1", kPin},
      {kCode, "8.8.8.8", kPin},
      {kCode, "192.168.001.20", kPin},
      {kCode, "localhost", kPin},
      {kCode, nullptr, kPin},
      {kCode, kHost, std::string(64, 'C')},
      {kCode, kHost, std::string(63, 'c')},
      {kCode, kHost, 5},
  };
  for (const auto& [code, host, pin] : refused) {
    // The init-captures rebind the structured bindings by reference so the lambda can use them.
    expect_code([&, &code = code, &host = host, &pin = pin] { f.server.begin(code, host, pin); }, "PEER_BOOTSTRAP_INVALID");
  }
  // None of the refused calls left an invitation behind.
  EXPECT_EQ(f.server.status()["state"], "idle");
  // 5 + 32763 = 32768 characters is the longest code accepted; the 32769-character one above is
  // refused.
  EXPECT_NO_THROW(f.server.begin("TVX1-" + std::string(32'763, 'a'), kHost, kPin));
  EXPECT_NO_THROW(f.server.begin("TVX1-a", "172.16.0.9", kPin));
}

TEST(BootstrapServer, DeliversTheCodeOnceToTheRightPassword) {
  ServerFixture f;
  f.begin();
  Joiner joiner(f.password);
  const Json reply = f.start(joiner);
  // The reply carries version, session_id, server_nonce and pake_message.
  EXPECT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply["version"], 1);
  EXPECT_TRUE(is_lower_hex(reply["session_id"], 32));
  EXPECT_TRUE(is_lower_hex(reply["server_nonce"], 64));
  // A successful start still spends one of the five attempts.
  EXPECT_EQ(f.server.status()["attempts_remaining"], 4);
  const Json confirmed = f.confirm(joiner, reply);
  EXPECT_EQ(confirmed.size(), 5u);
  EXPECT_EQ(confirmed["session_id"], reply["session_id"]);
  EXPECT_EQ(joiner.open(confirmed),
            (Json{{"invitation_code", kCode}, {"server_host", kHost}, {"server_tls_sha256", kPin}}));
  EXPECT_EQ(f.server.status()["state"], "consumed");
  // Consumed: the next request finds no invitation, before its body is read.
  expect_code([&] { f.server.preflight(kSource); }, "PEER_BOOTSTRAP_UNAVAILABLE", 409);
  // Once consumed, even a replayed confirm finds no invitation, which is UNAVAILABLE rather than
  // FAILED.
  expect_code([&] { f.server.accept_confirm(joiner.confirm_body(reply), kSource); }, "PEER_BOOTSTRAP_UNAVAILABLE",
              409);
}

TEST(BootstrapServer, WrongPasswordEndsItsSessionButNotTheInvitation) {
  ServerFixture f;
  f.begin();
  // Picks a password certain to differ from the real one.
  Joiner wrong(f.password == "00000000" ? "00000001" : "00000000");
  // The server cannot tell a wrong password at start; the mismatch shows up only in the
  // confirmation proof.
  const Json reply = f.start(wrong);
  const Json confirm = wrong.confirm_body(reply);
  expect_code([&] { f.server.accept_confirm(confirm, kSource); }, "PEER_BOOTSTRAP_FAILED", 400,
              "The pairing exchange could not be verified.");
  // The session served its one attempt.
  expect_code([&] { f.server.accept_confirm(confirm, kSource); }, "PEER_BOOTSTRAP_FAILED");
  // One attempt went on the wrong session, and the failed confirms spent none. Time has not moved,
  // so 600 s still remain.
  EXPECT_EQ(f.server.status(),
            (Json{{"active", true}, {"state", "waiting"}, {"expires_in_seconds", 600}, {"attempts_remaining", 4}}));
  Joiner right(f.password);
  const Json second = f.start(right);
  EXPECT_EQ(right.open(f.confirm(right, second))["invitation_code"], kCode);
}

TEST(BootstrapServer, ConfirmMustComeFromTheSessionsSourceAndNonce) {
  ServerFixture f;
  f.begin();
  Joiner joiner(f.password);
  Json reply = f.start(joiner);
  // A confirm from another source fails, and the test below shows it also removed the session.
  expect_code([&] { f.server.accept_confirm(joiner.confirm_body(reply), "192.168.1.34"); }, "PEER_BOOTSTRAP_FAILED");
  // Removed by that attempt, even though it came from elsewhere.
  expect_code([&] { f.server.accept_confirm(joiner.confirm_body(reply), kSource); }, "PEER_BOOTSTRAP_FAILED");

  Joiner other(f.password);
  reply = f.start(other);
  Json confirm = other.confirm_body(reply);
  // With a changed nonce, the confirm fails and the session is gone: the genuine body below is
  // refused as well.
  confirm["client_nonce"] = std::string(64, 'e');
  expect_code([&] { f.server.accept_confirm(confirm, kSource); }, "PEER_BOOTSTRAP_FAILED");
  expect_code([&] { f.server.accept_confirm(other.confirm_body(reply), kSource); }, "PEER_BOOTSTRAP_FAILED");
  // A session id the server never issued fails the same way, not as invalid input.
  expect_code([&] { f.server.accept_confirm(other.confirm_body(Json{{"session_id", std::string(32, '0')},
                                                                    {"pake_message", reply["pake_message"]},
                                                                    {"server_nonce", reply["server_nonce"]}}),
                                            kSource); },
              "PEER_BOOTSTRAP_FAILED");
}

TEST(BootstrapServer, StartsAreRefusedForAReusedNonceOrAnotherCertificate) {
  ServerFixture f;
  f.begin();
  Joiner first(f.password);
  f.start(first);
  Joiner again(f.password);
  // Reusing a nonce from an earlier start is refused even with the right password.
  again.client_nonce = first.client_nonce;
  expect_code([&] { f.start(again); }, "PEER_BOOTSTRAP_FAILED");
  Joiner relay(f.password);
  // A pin other than the server's own certificate is refused, and so is another host below.
  relay.pin = std::string(64, 'd');
  expect_code([&] { f.start(relay); }, "PEER_BOOTSTRAP_FAILED");
  Joiner elsewhere(f.password);
  elsewhere.host = "192.168.1.21";
  expect_code([&] { f.start(elsewhere); }, "PEER_BOOTSTRAP_FAILED");
  // Every refused start still took an attempt.
  EXPECT_EQ(f.server.status()["attempts_remaining"], 1);
}

TEST(BootstrapServer, MalformedStartsAndConfirmsAreInvalid) {
  ServerFixture f;
  // Any password works here, because the shape checks refuse these bodies before the exchange
  // runs.
  Joiner joiner("12345678");
  const Json good = joiner.start_body();
  auto changed = [&](const std::string& key, const Json& value) {
    Json body = good;
    body[key] = value;
    return body;
  };
  Json missing = good;
  missing.erase("pake_message");
  const std::vector<Json> bodies{
      Json::array(),
      missing,
      changed("extra", 1),
      changed("version", true),
      changed("version", 1.0),
      changed("version", 2),
      changed("server_host", "100.64.0.1"),
      changed("server_host", 3232235796),
      changed("server_tls_sha256", std::string(64, 'C')),
      changed("client_nonce", std::string(62, 'a')),
      changed("pake_message", base64_encode(std::string(32, 'a'))),
      changed("pake_message", base64_encode(std::string(34, 'a'))),
      changed("pake_message", good["pake_message"].get<std::string>() + "\n"),
      changed("client_nonce", std::string(4096, 'a')),
  };
  for (const auto& body : bodies) {
    // Each refused start spends one of five attempts, and there are 14 bodies, so every body gets
    // a fresh invitation.
    f.begin();
    expect_code([&] { f.server.accept_start(body, kSource); }, "PEER_BOOTSTRAP_INVALID");
  }
  // Group elements that are not valid points fail the exchange instead.
  f.begin();
  // 33 bytes with a well-formed shape pass the input checks, so the refusal comes from the
  // exchange as FAILED, not INVALID.
  std::string neutral(33, '\0');
  neutral[0] = 'A';
  neutral[1] = 1;
  expect_code([&] { f.server.accept_start(changed("pake_message", base64_encode(neutral)), kSource); },
              "PEER_BOOTSTRAP_FAILED");

  f.begin();
  Joiner right(f.password);
  // Two sessions stay open at once on one invitation.
  const Json reply = f.start(right);
  Joiner short_proof(f.password);
  const Json short_reply = f.start(short_proof);
  const Json confirm = right.confirm_body(reply);
  auto confirm_with = [&](const std::string& key, const Json& value) {
    Json body = confirm;
    body[key] = value;
    return body;
  };
  // These confirm bodies fail the shape checks, which do not touch any session.
  for (const Json& body : {confirm_with("version", 0), confirm_with("session_id", std::string(32, 'G')),
                           confirm_with("extra", nullptr), Json("text")}) {
    expect_code([&] { f.server.accept_confirm(body, kSource); }, "PEER_BOOTSTRAP_INVALID");
  }
  // The proof is decoded after its session was taken, so a bad one ends the session.
  Json bad_proof = short_proof.confirm_body(short_reply);
  // A 31-byte proof is refused as INVALID, but its session is already spent.
  bad_proof["confirmation"] = base64_encode(std::string(31, 'a'));
  expect_code([&] { f.server.accept_confirm(bad_proof, kSource); }, "PEER_BOOTSTRAP_INVALID");
  expect_code([&] { f.server.accept_confirm(short_proof.confirm_body(short_reply), kSource); },
              "PEER_BOOTSTRAP_FAILED");
  // The shape refusals came before that, so the first session is still there.
  EXPECT_EQ(right.open(f.server.accept_confirm(confirm, kSource))["invitation_code"], kCode);
}

TEST(BootstrapServer, SixthStartAndTwentyFirstRequestAreRefused) {
  ServerFixture f;
  f.begin();
  for (int i = 0; i < 5; ++i) {
    f.server.preflight(kSource);
    // An empty object is refused, yet it still spends an attempt.
    expect_code([&] { f.server.accept_start(Json::object(), kSource); }, "PEER_BOOTSTRAP_INVALID");
  }
  EXPECT_EQ(f.server.status()["attempts_remaining"], 0);
  // With no attempts left, the invitation stays active until it expires or is replaced.
  EXPECT_TRUE(f.server.status()["active"]);
  Joiner joiner(f.password);
  f.server.preflight(kSource);
  // Even a valid body is refused once the five starts are used.
  expect_code([&] { f.server.accept_start(joiner.start_body(), kSource); }, "PEER_BOOTSTRAP_LIMIT", 429,
              "Pairing attempts are exhausted; create a new invitation locally.");
  // Preflights so far are 5 + 1 + 14 = 20, so the next one is the 21st.
  for (int i = 6; i < 20; ++i) f.server.preflight(kSource);
  expect_code([&] { f.server.preflight(kSource); }, "PEER_BOOTSTRAP_LIMIT", 429);

  // A new invitation starts both budgets again.
  f.begin();
  Joiner fresh(f.password);
  EXPECT_EQ(fresh.open(f.confirm(fresh, f.start(fresh)))["invitation_code"], kCode);
}

TEST(BootstrapServer, RefusesPublicSourcesAndMissingCryptography) {
  ServerFixture f;
  // With no invitation, preflight reports UNAVAILABLE before it looks at the source.
  expect_code([&] { f.server.preflight(kSource); }, "PEER_BOOTSTRAP_UNAVAILABLE", 409);
  f.begin();
  // Loopback, overlay, public, IPv6 loopback and empty sources are all refused at both entry
  // points.
  for (const std::string source : {"127.0.0.1", "100.64.0.2", "8.8.8.8", "::1", ""}) {
    expect_code([&] { f.server.preflight(source); }, "PEER_BOOTSTRAP_INVALID");
    expect_code([&] { f.server.accept_start(Json::object(), source); }, "PEER_BOOTSTRAP_INVALID");
  }
  // Those did not count.
  EXPECT_EQ(f.server.status()["attempts_remaining"], 5);

  BootstrapServerOptions options;
  // A loader that throws stands for missing cryptography; begin surfaces the failure as status
  // 503.
  options.load = []() -> const BootstrapCrypto& { throw bootstrap_error("PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE"); };
  BootstrapServer missing(f.clock, options);
  expect_code([&] { missing.begin(kCode, kHost, kPin); }, "PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE", 503);
}

}  // namespace
}  // namespace talvex::peers
