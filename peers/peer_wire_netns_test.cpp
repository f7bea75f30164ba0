// Two paired links on their real addresses and port 8786, inside a network namespace the
// test makes for itself (10.99.0.1 and 10.99.0.2 on its own loopback). Exits 77 (skipped)
// where no namespace can be made, such as without root.
#include <gtest/gtest.h>

#include "common/netns_skip.h"
#include "common/crypto.h"
#include "common/test_temp_folder.h"
#include "peers/peer_test_support.h"
#include "peers/peer_wire.h"

namespace talvex::peers {
namespace {

// B presents this token to A. A keeps its SHA-256 hash and a sealed copy in its incoming record,
// and B keeps a sealed copy in its outgoing record.
const std::string kTokenForA(64, 'a');
// The id under which B saves its outgoing record toward A; pull and send name the peer by it.
const char* const kToA = "peer-0123456789abcdef0123456789abcdef";

TEST(PeerWireOnTheNetwork, PairedPcsReadAndPostOverPort8786) {
  TestTempFolder temp{"peer-netns"};
  std::string password_a, pin_a, password_b, pin_b;
  // password_a and pin_a come back through the reference arguments. The pin is trusted by B's
  // record, and the password opens A's key for the server.
  auto a = enabled_test_link(temp.path() / "a", "10.99.0.1", password_a, pin_a);
  auto b = enabled_test_link(temp.path() / "b", "10.99.0.2", password_b, pin_b);
  Json settings_a = a->settings_copy();
  // A accepts kTokenForA from this incoming record, which publishes nothing; the test's own read
  // service answers regardless.
  settings_a["incoming"]["incoming-0123456789abcdef0123456789abcdef"] = {
      {"name", "B"}, {"token_hash", sha256_hex(kTokenForA)}, {"token_ciphertext", a->_seal(kTokenForA)},
      {"published", Json::object()}};
  a->save_settings(settings_a);
  Json settings_b = b->settings_copy();
  // Addresses A's real address on port 8786, pinned to A's certificate, at address_revision 1.
  settings_b["outgoing"][kToA] = {{"name", "A"},          {"host", "10.99.0.1"},       {"port", 8786},
                                  {"overlay_network", false}, {"address_revision", 1}, {"cert_sha256", pin_a},
                                  {"token_ciphertext", b->_seal(kTokenForA)}};
  // A second record for the same address pinned to B's certificate: the pin must fail.
  settings_b["outgoing"]["peer-fedcba9876543210fedcba9876543210"] = settings_b["outgoing"][kToA];
  // Same host, port and token as the record above; only the pin differs. A's listener shows A's
  // certificate, so this record must fail on the pin.
  settings_b["outgoing"]["peer-fedcba9876543210fedcba9876543210"]["cert_sha256"] = pin_b;
  b->save_settings(settings_b);
  // Both links must report their listeners started, or the client refuses before connecting.
  a->listener_started();
  b->listener_started();

  LibraryReadHandler::Services services;
  services.read_published = [](const std::string& token, const Json& body) {
    EXPECT_EQ(token, kTokenForA);
    // Echoes the read arguments, so the reply shows pull's room, since_id and limit arriving
    // unchanged.
    return Json{{"room_id", body["room_id"]}, {"since_id", body["since_id"]}, {"limit", body["limit"]}};
  };
  services.post_published = [](const std::string&, const Json& body) { return Json{{"text", body["text"]}}; };
  auto handler = std::make_shared<LibraryReadHandler>(a, services);
  auto server = default_server_factory()("10.99.0.1", static_cast<std::uint16_t>(kPeerPort), handler,
                                         temp.path() / "a" / "certificate.pem", temp.path() / "a" / "private-key.pem",
                                         password_a);
  const ClientFactory client = default_client_factory();
  // since_id 5 and limit 10 come back in the echo.
  EXPECT_EQ(pull(*b, client, kToA, "room-1", 5, 10),
            (Json{{"room_id", "room-1"}, {"since_id", 5}, {"limit", 10}}));
  // The Korean text comes back unchanged, showing that non-ASCII text survives the JSON written
  // and read on both ends.
  EXPECT_EQ(send(*b, client, kToA, "room-1", "안녕하세요", "b:1"), (Json{{"text", "안녕하세요"}}));
  EXPECT_EQ(b->list_peers()["outgoing"][0]["connected"], true);
  try {
    // This record reaches the same listener, but its pin is B's.
    pull(*b, client, "peer-fedcba9876543210fedcba9876543210", "room-1");
    ADD_FAILURE() << "a foreign pin was accepted";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_CERTIFICATE_MISMATCH");
  }
  // Nothing listens on B's address: a plain transport failure.
  Json moved = b->settings_copy();
  // Nothing listens on 8786 at B's address, so the connection fails and the call maps to 502.
  moved["outgoing"][kToA]["host"] = "10.99.0.2";
  b->save_settings(moved);
  try {
    pull(*b, client, kToA, "room-1");
    ADD_FAILURE() << "a closed port answered";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_CONNECTION_FAILED");
    EXPECT_EQ(error.status(), 502);
  }
}

// Both PCs' library services behind the real listener, and the address repair's real probe.
TEST(PeerWireOnTheNetwork, LibraryServicesAndAddressRepairBetweenTwoLinks) {
  TestTempFolder temp{"peer-netns-ops"};
  PeerLinkOptions options;
  // Seal and unseal return their input, so the tokens from pair_info pass unchanged.
  options.seal = [](std::string_view b) { return std::string(b); };
  options.unseal = [](std::string_view b) { return std::string(b); };
  int stored = 0;
  // Counts the messages stored. The label is the name A gave B in pair_info, which shows that the
  // post is attributed to the pairing.
  options.receive_message = [&](const std::string&, const std::string& name, const std::string& room,
                                const std::string& text, const std::string&) {
    ++stored;
    return Json{{"status", "stored"}, {"room_id", room}, {"label", name}, {"text", text}};
  };
  // A's export callback answers a read with the room alone, which becomes the pull's bundle once
  // the room is published.
  auto a = std::make_shared<PeerLink>(
      temp.path() / "a", [](const std::string& room, const Json&) { return Json{{"room_id", room}}; }, options);
  Json settings = a->settings_copy();
  settings["enabled"] = true;
  settings["bind_ip"] = "10.99.0.1";
  // The returned key password lets the server below load A's key.
  const std::string password = a->prepare_identity(settings, "10.99.0.1");
  a->listener_started();
  // Set only after `a` was built, so only b's address repairs use the real certificate probe.
  options.certificate_probe = certificate_probe(default_client_factory());
  auto b = std::make_shared<PeerLink>(temp.path() / "b", ExportCallback{}, options);
  Json settings_b = b->settings_copy();
  settings_b["enabled"] = true;
  settings_b["bind_ip"] = "10.99.0.2";
  b->prepare_identity(settings_b, "10.99.0.2");
  b->listener_started();

  const Json info = a->pair_info("B");
  const std::string to_a = b->add_peer(Json{{"host", "10.99.0.3"}, {"name", "A"}, {"port", 8786},
                                            {"token", info["token"]}, {"cert_sha256", info["cert_sha256"]}})["peer_id"];
  // A pin that differs from A's certificate, although the token is valid.
  const std::string wrong_pin = b->add_peer(Json{{"host", "10.99.0.4"}, {"name", "A?"}, {"port", 8786},
                                                 {"token", info["token"]}, {"cert_sha256", std::string(64, 'd')}})["peer_id"];
  LibraryReadHandler::Services services;
  services.read_published = [a](const std::string& token, const Json& body) { return a->read_published(token, body); };
  services.post_published = [a](const std::string& token, const Json& body) { return a->post_published(token, body); };
  auto server = default_server_factory()("10.99.0.1", static_cast<std::uint16_t>(kPeerPort),
                                         std::make_shared<LibraryReadHandler>(a, services),
                                         temp.path() / "a" / "certificate.pem", temp.path() / "a" / "private-key.pem",
                                         password);
  const auto repair = [&](const std::string& peer, const std::string& from, const std::string& to) {
    // Each repair expects the saved host `from` and address_revision 1. Failed repairs must leave
    // the revision at 1, or the last repair's expectation would fail.
    return b->update_address(Json{{"host", to}, {"peer_id", peer}, {"expected_host", from},
                                  {"expected_address_revision", 1}});
  };
  try {
    repair(to_a, "10.99.0.3", "10.99.0.5");
    ADD_FAILURE() << "an address where nothing listens was accepted";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_CONNECTION_FAILED");
  }
  try {
    // The probe reaches A's listener, but its certificate does not match this record's pin.
    repair(wrong_pin, "10.99.0.4", "10.99.0.1");
    ADD_FAILURE() << "a foreign certificate was accepted";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_CERTIFICATE_MISMATCH");
  }
  // The successful repair raises address_revision from 1 to 2.
  EXPECT_EQ(repair(to_a, "10.99.0.3", "10.99.0.1")["address_revision"], 2);

  const ClientFactory client = default_client_factory();
  try {
    pull(*b, client, to_a, "room-1");
    ADD_FAILURE() << "an unpublished room was read";
  } catch (const PeerLinkError& error) {
    // Room-1 is not yet published to B, so A refuses the read.
    EXPECT_EQ(error.code(), "PEER_READ_REJECTED");
  }
  a->publish(info["peer_id"], "room-1");
  EXPECT_EQ(pull(*b, client, to_a, "room-1"), (Json{{"room_id", "room-1"}}));
  try {
    // Room-1 is readable now, but posting is not yet allowed. The refused post maps to
    // PEER_MESSAGE_UNCERTAIN, and receive_message is not reached.
    send(*b, client, to_a, "room-1", "hello", "b:1");
    ADD_FAILURE() << "a post without message permission was stored";
  } catch (const PeerLinkError& error) {
    EXPECT_EQ(error.code(), "PEER_MESSAGE_UNCERTAIN");
  }
  a->publish(info["peer_id"], "room-1", true, "peer_public", true);
  EXPECT_EQ(send(*b, client, to_a, "room-1", "hello", "b:1"),
            (Json{{"status", "stored"}, {"room_id", "room-1"}, {"label", "B"}, {"text", "hello"}}));
  // Only the permitted post reached receive_message.
  EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace talvex::peers

int main(int argc, char** argv) {
  // Tests run only inside the namespace with the two addresses, so it is entered before gtest
  // starts.
  if (!talvex::peers::enter_two_pc_namespace()) {
    return talvex::namespaces_unavailable("no network namespace with the test's addresses could be made");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
