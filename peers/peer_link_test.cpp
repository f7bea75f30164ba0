#include "peers/peer_link.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/crypto.h"
#include "common/test_temp_folder.h"
#include "peers/peer_test_support.h"
#include "platform/current_user_protection.h"
#include "platform/simulated/simulated_data_protection.h"

namespace talvex::peers {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'A');
const std::string kPin(64, 'c');

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json valid_settings() {
  return Json{{"version", 1},
              {"enabled", false},
              {"bind_ip", "192.168.1.20"},
              {"port", 8786},
              {"overlay_network", false},
              {"certificate", nullptr},
              {"incoming",
               {{"incoming-0123456789abcdef0123456789abcdef",
                 {{"name", "Desk PC"},
                  {"token_hash", sha256_hex(kToken)},
                  {"token_ciphertext", "c2VhbGVk"},
                  {"published", {{"room-1", {{"export_actor", "peer_public"}, {"allow_messages", true}}},
                                 {"room-0", "peer_public"}}}}}}},
              {"outgoing",
               {{"peer-0123456789abcdef0123456789abcdef",
                 {{"name", "Laptop"},
                  {"host", "10.0.0.7"},
                  {"port", 8786},
                  {"cert_sha256", kPin},
                  {"token_ciphertext", "b3V0Z29pbmc="}}}}}};
}

// A link over an in-memory simulated PC's data protection.
struct Fixture {
  TestTempFolder temp{"peer-link"};
  sim::SimulatedDataProtection protection{sim::SimulatedPc::in_memory()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fs::path folder() const { return temp.path() / "peer-link"; }
  PeerLinkOptions options() {
    PeerLinkOptions o;
    o.seal = [this](std::string_view b) { return platform::current_user_seal(&protection, b); };
    o.unseal = [this](std::string_view b) { return platform::current_user_open(&protection, b); };
    o.clock = clock;
    return o;
  }
  std::unique_ptr<PeerLink> link() { return std::make_unique<PeerLink>(folder(), ExportCallback{}, options()); }
};

TEST(PeerSettings, ConstructionCreatesNothingAndReadsDefaults) {
  Fixture f;
  auto link = f.link();
  EXPECT_FALSE(fs::exists(f.folder()));
  const Json status = link->list_peers();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["bind_ip"], "");
  EXPECT_EQ(status["port"], 8786);
  EXPECT_TRUE(status["cert_sha256"].is_null());
  EXPECT_TRUE(status["incoming"].empty());
}

TEST(PeerSettings, DamagedFilesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
  };
  const std::vector<Case> cases = {
      {"extra member", [](Json& s) { s["extra"] = 1; }},
      {"missing member", [](Json& s) { s.erase("enabled"); }},
      {"version 2", [](Json& s) { s["version"] = 2; }},
      {"version true", [](Json& s) { s["version"] = true; }},
      {"other port", [](Json& s) { s["port"] = 8787; }},
      {"enabled not boolean", [](Json& s) { s["enabled"] = 1; }},
      {"public bind address", [](Json& s) { s["bind_ip"] = "8.8.8.8"; }},
      {"overlay address without the flag", [](Json& s) { s["bind_ip"] = "100.64.0.1"; }},
      {"certificate without password", [](Json& s) { s["certificate"] = {{"sha256", kPin}}; }},
      {"certificate with short pin", [](Json& s) {
         s["certificate"] = {{"sha256", "abc"}, {"password_ciphertext", "x"}};
       }},
      {"incoming id upper case", [](Json& s) {
         s["incoming"]["incoming-0123456789ABCDEF0123456789ABCDEF"] =
             s["incoming"]["incoming-0123456789abcdef0123456789abcdef"];
       }},
      {"incoming blank name", [](Json& s) { s["incoming"].front()["name"] = "  "; }},
      {"incoming name of 81", [](Json& s) { s["incoming"].front()["name"] = std::string(81, 'n'); }},
      {"incoming name with DEL", [](Json& s) { s["incoming"].front()["name"] = "a\x7f"; }},
      {"incoming short hash", [](Json& s) { s["incoming"].front()["token_hash"] = std::string(63, 'a'); }},
      {"incoming sealed token not text", [](Json& s) { s["incoming"].front()["token_ciphertext"] = 5; }},
      {"publication to another actor", [](Json& s) {
         s["incoming"].front()["published"]["room-2"] = {{"export_actor", "user"}, {"allow_messages", false}};
       }},
      {"publication without boolean", [](Json& s) {
         s["incoming"].front()["published"]["room-2"] = {{"export_actor", "peer_public"}, {"allow_messages", 1}};
       }},
      {"publication as other text", [](Json& s) { s["incoming"].front()["published"]["room-2"] = "user"; }},
      {"outgoing public host", [](Json& s) { s["outgoing"].front()["host"] = "1.2.3.4"; }},
      {"outgoing host name", [](Json& s) { s["outgoing"].front()["host"] = "laptop.local"; }},
      {"outgoing bad pin", [](Json& s) { s["outgoing"].front()["cert_sha256"] = std::string(64, 'g'); }},
      {"outgoing revision 0", [](Json& s) { s["outgoing"].front()["address_revision"] = 0; }},
      {"outgoing revision past 2^53-1", [](Json& s) {
         s["outgoing"].front()["address_revision"] = 9007199254740992LL;
       }},
      {"outgoing port", [](Json& s) { s["outgoing"].front()["port"] = 443; }},
      {"outgoing sealed token missing", [](Json& s) { s["outgoing"].front().erase("token_ciphertext"); }},
      {"outgoing overlay flag not boolean", [](Json& s) { s["outgoing"].front()["overlay_network"] = "yes"; }},
      {"101 incoming peers", [](Json& s) {
         for (int i = 0; i < 100; ++i) {
           char id[64];
           std::snprintf(id, sizeof id, "incoming-%032x", i + 1);
           s["incoming"][id] = s["incoming"].front();
         }
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    Json settings = valid_settings();
    c.damage(settings);
    const std::string bytes = compact_json(settings);
    write_all(f.folder() / "settings.json", bytes);
    expect_code([&] { f.link(); }, "PEER_STORAGE_INVALID");
    EXPECT_EQ(read_all(f.folder() / "settings.json"), bytes) << c.what;
  }

  // Faults of the file itself: a duplicate member, a link to a valid file, one byte over the cap.
  Fixture f;
  const fs::path path = f.folder() / "settings.json";
  const std::string valid = compact_json(valid_settings());
  const std::vector<std::string> raw = {
      valid.substr(0, valid.size() - 1) + ",\"enabled\":true}",
      valid + std::string(kMaxSettingsBytes + 1 - valid.size(), ' '),
      "{\"version\":1e400}",
      "[]",
  };
  for (const auto& bytes : raw) {
    write_all(path, bytes);
    expect_code([&] { f.link(); }, "PEER_STORAGE_INVALID");
    EXPECT_EQ(read_all(path), bytes);
  }
  write_all(f.temp.path() / "elsewhere.json", valid);
  fs::remove(path);
  fs::create_symlink(f.temp.path() / "elsewhere.json", path);
  expect_code([&] { f.link(); }, "PEER_STORAGE_INVALID");
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(PeerSettings, OlderFormsReadWithTheirDefaults) {
  Fixture f;
  Json settings = valid_settings();
  settings.erase("overlay_network");
  const std::string bytes = compact_json(settings);
  // Exactly at the cap is still read.
  write_all(f.folder() / "settings.json", bytes + std::string(kMaxSettingsBytes - bytes.size(), ' '));
  const Json status = f.link()->list_peers();
  EXPECT_EQ(status["overlay_network"], false);
  const Json& in = status["incoming"][0];
  EXPECT_EQ(in["published_rooms"], Json::array({"room-0", "room-1"}));
  EXPECT_EQ(in["message_rooms"], Json::array({"room-1"}));
  const Json& out = status["outgoing"][0];
  EXPECT_EQ(out["overlay_network"], false);
  EXPECT_EQ(out["address_revision"], 1);
  EXPECT_EQ(out["connected"], false);
  EXPECT_FALSE(out.contains("last_success_at"));
}

TEST(PeerSettings, StatusHoldsNoTokenSealedValueOrDigest) {
  Fixture f;
  write_all(f.folder() / "settings.json", compact_json(valid_settings()));
  auto link = f.link();
  link->note_connection_success("peer-0123456789abcdef0123456789abcdef");
  f.clock->advance(5);
  link->note_connection_failure("peer-0123456789abcdef0123456789abcdef", "PEER_TIMEOUT");
  const Json status = link->list_peers();
  const std::string text = compact_json(status);
  for (const std::string& secret : {sha256_hex(kToken), std::string("c2VhbGVk"), std::string("b3V0Z29pbmc=")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const Json& out = status["outgoing"][0];
  EXPECT_EQ(out["connected"], false);
  EXPECT_EQ(out["last_success_at"], 1'700'000'000.0);
  EXPECT_EQ(out["last_error"], "PEER_TIMEOUT");
  EXPECT_EQ(status["network_guard_scope"], "listener_start_and_explicit_or_periodic_recheck");
  EXPECT_EQ(status["export_scope"], "recipient_all_only");
}

TEST(PeerSettings, WritesAreCompactOwnerOnlyAndReplaceTheLiveCopyAfterwards) {
  Fixture f;
  auto link = f.link();
  Json copy = link->settings_copy();
  copy["bind_ip"] = "192.168.0.9";
  copy["incoming"]["incoming-0123456789abcdef0123456789abcdef"] = {
      {"name", "노트북"}, {"token_hash", sha256_hex(kToken)}, {"published", Json::object()}};
  link->save_settings(copy);
  const fs::path path = f.folder() / "settings.json";
  EXPECT_EQ(read_all(path), compact_json(copy));
  EXPECT_NE(read_all(path).find("노트북"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(link->list_peers()["bind_ip"], "192.168.0.9");
  EXPECT_EQ(f.link()->list_peers()["incoming"][0]["name"], "노트북");

  // The target turned into a folder: the rename fails, nothing changes, no temporary stays.
  fs::remove(path);
  fs::create_directories(path / "blocker");
  Json next = link->settings_copy();
  next["bind_ip"] = "10.1.1.1";
  expect_code([&] { link->save_settings(next); }, "PEER_STORAGE_FAILED");
  EXPECT_EQ(link->list_peers()["bind_ip"], "192.168.0.9");
  for (const auto& entry : fs::directory_iterator(f.folder())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".pending-", 0), std::string::npos);
  }

  // A link as the target is refused without writing through it.
  fs::remove_all(path);
  write_all(f.temp.path() / "outside.json", "x");
  fs::create_symlink(f.temp.path() / "outside.json", path);
  expect_code([&] { link->save_settings(next); }, "PEER_STORAGE_FAILED");
  EXPECT_EQ(read_all(f.temp.path() / "outside.json"), "x");

  Json huge = link->settings_copy();
  huge["bind_ip"] = std::string(kMaxSettingsBytes, 'x');
  expect_code([&] { link->save_settings(huge); }, "PEER_STORAGE_LIMIT");
  Json bad = link->settings_copy();
  bad["bind_ip"] = std::string("\xff");
  expect_code([&] { link->save_settings(bad); }, "PEER_INVALID_DATA");
}

TEST(PeerValidators, AcceptAndRefuseAsShared) {
  EXPECT_EQ(PeerLink::private_ipv4("10.0.0.1", false), "10.0.0.1");
  EXPECT_EQ(PeerLink::private_ipv4("172.31.255.255", false), "172.31.255.255");
  EXPECT_EQ(PeerLink::private_ipv4("192.168.0.1", false), "192.168.0.1");
  EXPECT_EQ(PeerLink::private_ipv4("100.127.0.1", true), "100.127.0.1");
  for (const char* bad : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "0.0.0.0", "10.0.0.01", "10.0.0", "10.0.0.1 ",
                          "10.0.0.256", "localhost", "::1", ""}) {
    expect_code([&] { PeerLink::private_ipv4(bad, false); }, "PEER_INVALID_ADDRESS");
  }
  expect_code([&] { PeerLink::private_ipv4(Json(10), false); }, "PEER_INVALID_ADDRESS");
  expect_code([&] { PeerLink::private_ipv4("10.0.0.1", Json(1)); }, "PEER_INVALID_ARGUMENT");
  expect_code([&] { PeerLink::private_ipv4("10.0.0.1", Json()); }, "PEER_INVALID_ARGUMENT");

  EXPECT_EQ(PeerLink::certificate_pin(std::string(64, 'A')), std::string(64, 'a'));
  for (const Json& bad : {Json(std::string(63, 'a')), Json(std::string(64, 'z')), Json(5)}) {
    expect_code([&] { PeerLink::certificate_pin(bad); }, "PEER_INVALID_PIN");
  }

  EXPECT_EQ(PeerLink::_name("Desk", "name"), "Desk");
  for (const Json& bad : {Json(""), Json(" "), Json("a\tb"), Json("a\x7f"), Json(std::string(129, 'n')), Json(1)}) {
    expect_code([&] { PeerLink::_name(bad, "name"); }, "PEER_INVALID_ARGUMENT", 400,
                "name must be a nonempty string without control characters.");
  }
  EXPECT_EQ(PeerLink::_integer(5, "limit", 1, 5), 5);
  for (const Json& bad : {Json(0), Json(6), Json(true), Json(2.0)}) {
    expect_code([&] { PeerLink::_integer(bad, "limit", 1, 5); }, "PEER_INVALID_ARGUMENT");
  }
  EXPECT_EQ(PeerLink::_token(std::string(32, '_')), std::string(32, '_'));
  for (const Json& bad : {Json(std::string(31, 'a')), Json(std::string(129, 'a')), Json(std::string(40, 'a') + "+"),
                          Json(5)}) {
    expect_code([&] { PeerLink::_token(bad); }, "PEER_INVALID_TOKEN");
  }

  const std::string token = new_peer_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NO_THROW(PeerLink::_token(token));
  EXPECT_NE(token, new_peer_token());
  EXPECT_TRUE(is_uuid_hex(new_incoming_peer_id().substr(9)));
  EXPECT_EQ(new_incoming_peer_id().rfind("incoming-", 0), 0u);
  EXPECT_EQ(new_outgoing_peer_id().size(), 37u);
}

TEST(PeerAuthentication, MalformedTokensFailBeforeAnyRecordOrListenerCheck) {
  Fixture f;
  write_all(f.folder() / "settings.json", compact_json(valid_settings()));
  auto link = f.link();
  // With no listener a well-formed token meets 503, a malformed one 401 first.
  expect_code([&] { link->authenticate_request(kToken); }, "PEER_NOT_CONNECTED", 503);
  for (const std::string& bad : {kToken.substr(0, 31), kToken.substr(0, 40) + "=", std::string(129, 'A'), std::string()}) {
    expect_code([&] { link->authenticate_request(bad); }, "PEER_UNAUTHORIZED", 401);
  }
  link->listener_started();
  EXPECT_EQ(link->authenticate_request(kToken), "incoming-0123456789abcdef0123456789abcdef");
  expect_code([&] { link->authenticate_request(std::string(64, 'B')); }, "PEER_UNAUTHORIZED", 401);
  EXPECT_EQ(link->list_peers()["listening"], false) << "listening needs the saved intent too";
  link->listener_detached();
  EXPECT_EQ(link->list_peers()["connection_epoch"], 2);
}

TEST(PeerAuthentication, RateWindowOnTheLinkClock) {
  Fixture f;
  write_all(f.folder() / "settings.json", compact_json(valid_settings()));
  auto link = f.link();
  link->listener_started();
  for (int i = 0; i < 120; ++i) link->authenticate_request(kToken);
  expect_code([&] { link->authenticate_request(kToken); }, "PEER_RATE_LIMIT", 429);
  f.clock->advance(59.9);
  expect_code([&] { link->authenticate_request(kToken); }, "PEER_RATE_LIMIT", 429);
  // 60 s after the window began a new one starts; the refusals were not counted.
  f.clock->advance(0.1);
  for (int i = 0; i < 120; ++i) link->authenticate_request(kToken);
  expect_code([&] { link->authenticate_request(kToken); }, "PEER_RATE_LIMIT", 429);
  // A clock that goes back starts a new window.
  f.clock->set_wall(1'699'999'000.0);
  EXPECT_NO_THROW(link->authenticate_request(kToken));
}

// 1 critical, 0 not, -1 absent.
int criticality(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  return at < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(cert, at));
}

TEST(PeerCertificate, MadeAsTheListenerNeedsIt) {
  const auto before = std::time(nullptr);
  const CertificateMaterial material = create_certificate("192.168.1.20");
  EXPECT_EQ(material.password.size(), 64u);
  EXPECT_NO_THROW(PeerLink::_token(material.password));

  BIO* bio = BIO_new_mem_buf(material.certificate_pem.data(), static_cast<int>(material.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "TVX private library");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[32] = {};
  size_t group_len = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &group_len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_GT(BN_num_bits(serial), 64);
  BN_free(serial);

  int days = 0, seconds = 0;
  ASN1_TIME* start = ASN1_TIME_set(nullptr, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, X509_get0_notBefore(cert)), 1);
  EXPECT_NEAR(days * 86400 + seconds, -300, 2);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(days * 86400.0 + seconds, 365 * 86400.0, 2);
  ASN1_TIME_free(start);

  EXPECT_EQ(criticality(cert, NID_subject_alt_name), 0);
  EXPECT_EQ(criticality(cert, NID_basic_constraints), 1);
  EXPECT_EQ(criticality(cert, NID_ext_key_usage), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(ip->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.ip)), 4), std::string("\xc0\xa8\x01\x14"));
  GENERAL_NAMES_free(names);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert, &der);
  EXPECT_EQ(certificate_fingerprint(material.certificate_pem),
            sha256_hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_size))));
  OPENSSL_free(der);

  // The key is encrypted PKCS#8 and opens only with its password; no prompt is offered.
  EXPECT_EQ(material.key_pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  auto load = [&](const char* password) {
    BIO* b = BIO_new_mem_buf(material.key_pem.data(), static_cast<int>(material.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        b, nullptr, [](char* buf, int size, int, void* u) {
          if (u == nullptr) return 0;
          const std::string p(static_cast<const char*>(u));
          if (static_cast<int>(p.size()) > size) return 0;
          std::memcpy(buf, p.data(), p.size());
          return static_cast<int>(p.size());
        },
        const_cast<char*>(password));
    BIO_free(b);
    const bool matches = key != nullptr && EVP_PKEY_eq(key, pub) == 1;
    EVP_PKEY_free(key);
    return matches;
  };
  EXPECT_TRUE(load(material.password.c_str()));
  EXPECT_FALSE(load(nullptr));
  EXPECT_FALSE(load("wrong-password"));
  X509_free(cert);
}

TEST(PeerIdentity, MadeOnceSavedFirstAndCheckedAfterwards) {
  Fixture f;
  auto link = f.link();
  Json settings = link->settings_copy();
  settings["bind_ip"] = "192.168.1.20";
  const std::string password = link->prepare_identity(settings, "192.168.1.20");
  const std::string fingerprint = certificate_fingerprint(read_all(f.folder() / "certificate.pem")).value();
  EXPECT_EQ(settings["certificate"]["sha256"], fingerprint);
  EXPECT_EQ(link->list_peers()["cert_sha256"], fingerprint);
  EXPECT_EQ(link->settings_copy(), settings);
  for (const char* name : {"settings.json", "certificate.pem", "private-key.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((f.folder() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Neither the password nor a token lies in the clear in any file.
  for (const auto& entry : fs::directory_iterator(f.folder())) {
    EXPECT_EQ(read_all(entry.path()).find(password), std::string::npos) << entry.path();
  }

  // A later start opens the same password from a fresh link; the certificate is kept.
  auto again = f.link();
  Json saved = again->settings_copy();
  EXPECT_EQ(again->prepare_identity(saved, "10.0.0.5"), password);
  EXPECT_EQ(certificate_fingerprint(read_all(f.folder() / "certificate.pem")), fingerprint);

  // The same files under another user's data protection load, but the password stays shut.
  sim::SimulatedDataProtection foreign{sim::SimulatedPc::in_memory()};
  PeerLinkOptions foreign_options = f.options();
  foreign_options.unseal = [&](std::string_view b) { return platform::current_user_open(&foreign, b); };
  PeerLink copied(f.folder(), {}, foreign_options);
  Json copied_settings = copied.settings_copy();
  expect_code([&] { copied.prepare_identity(copied_settings, "192.168.1.20"); }, "PEER_CREDENTIAL_UNAVAILABLE", 400,
              "Windows could not open the peer credential for this user.");

  // Another certificate on disk no longer matches the saved fingerprint.
  write_all(f.folder() / "certificate.pem", create_certificate("192.168.1.20").certificate_pem);
  expect_code([&] { again->prepare_identity(saved, "192.168.1.20"); }, "PEER_CERTIFICATE_INVALID");
  fs::remove(f.folder() / "private-key.pem");
  expect_code([&] { again->prepare_identity(saved, "192.168.1.20"); }, "PEER_CERTIFICATE_INVALID");

  // Files left without a certificate block need repair first.
  Json blank = again->settings_copy();
  blank["certificate"] = nullptr;
  expect_code([&] { again->prepare_identity(blank, "192.168.1.20"); }, "PEER_CERTIFICATE_INVALID", 400,
              "Existing certificate files require explicit repair before remote access.");
}

TEST(PeerIdentity, FactoryAndSealingFailuresLeaveNoFiles) {
  Fixture f;
  PeerLinkOptions options = f.options();
  options.certificate_factory = [](const std::string&) -> CertificateMaterial {
    throw PeerLinkError("PEER_NOT_SUPPORTED", "Certificate generation is unavailable on this installation.", 400);
  };
  PeerLink unsupported(f.folder(), {}, options);
  Json settings = unsupported.settings_copy();
  expect_code([&] { unsupported.prepare_identity(settings, "10.0.0.1"); }, "PEER_NOT_SUPPORTED");
  options.certificate_factory = [](const std::string&) -> CertificateMaterial { throw std::runtime_error("x"); };
  PeerLink failing(f.folder(), {}, options);
  expect_code([&] { failing.prepare_identity(settings, "10.0.0.1"); }, "PEER_CERTIFICATE_INVALID");
  options = f.options();
  options.seal = [](std::string_view) -> std::string { throw std::runtime_error("no key"); };
  PeerLink unsealable(f.folder(), {}, options);
  expect_code([&] { unsealable.prepare_identity(settings, "10.0.0.1"); }, "PEER_CREDENTIAL_UNAVAILABLE", 400,
              "Windows could not protect the peer credential for this user.");
  EXPECT_FALSE(fs::exists(f.folder() / "private-key.pem"));
  EXPECT_FALSE(fs::exists(f.folder() / "settings.json"));
}

TEST(PeerSealing, BlobsOpenOnlyUnderTheirOwnProtector) {
  Fixture mine;
  Fixture other;
  auto link = mine.link();
  auto elsewhere = other.link();
  const std::string sealed = link->_seal(kToken);
  EXPECT_EQ(sealed.find(kToken), std::string::npos);
  EXPECT_TRUE(base64_decode(sealed).has_value());
  EXPECT_EQ(link->_open(sealed), kToken);
  for (const std::string& bad : {sealed, std::string("not base64!"), sealed.substr(1)}) {
    expect_code([&] { elsewhere->_open(bad); }, "PEER_CREDENTIAL_UNAVAILABLE", 400,
                "Windows could not open the peer credential for this user.");
  }
}

}  // namespace
}  // namespace talvex::peers
