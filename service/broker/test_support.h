// Shared fixture of the broker tests: a fresh data directory, a manual clock and the
// placeholder adapter.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "service/broker/core.h"
#include "service/broker/placeholders.h"

namespace talvex {

// Reaches the members the pipeline builds on first use.
struct BrokerTestAccess {
  static void set_input_controller(Broker& broker, std::shared_ptr<InputControllerComponent> input) {
    broker.input_controller_.store(std::move(input));
  }
  static void set_collaboration(Broker& broker, std::shared_ptr<CollaborationComponent> collab) {
    broker.collaboration_.store(std::move(collab));
  }
  // Entries held in memory now, whether or not they have expired.
  static std::size_t cached_images(Broker& broker) { return broker.images_.size(); }
  static std::size_t cached_snapshots(Broker& broker) { return broker.snapshots_.size(); }
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The foreground window the desktop adapters of the capture and input tests report.
inline constexpr std::int64_t kForeground = 0x1a2b;

// A window or monitor rectangle as the adapter reports it.
inline Json rect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Stored responses come back in their canonical (sorted) form.
MATCHER_P(SameJson, expected, "") { return canonical_json(arg) == canonical_json(expected); }

// Runs `f` and checks it fails with this BrokerError.
template <class F>
void expect_broker_error(F&& f, const std::string& code, const std::string& message, int status) {
  try {
    f();
    ADD_FAILURE() << "expected " << code << " \"" << message << "\"";
  } catch (const BrokerError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.status(), status);
  }
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-broker-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "data";
    clock_ = std::make_shared<ManualClock>(1'800'000'000.0);
    adapter_ = std::make_shared<PlaceholderAdapter>();
  }

  void TearDown() override {
    for (auto& broker : opened_) {
      if (broker && !broker->closed()) broker->close();
    }
    opened_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  BrokerOptions options() const {
    BrokerOptions o;
    o.data_dir = dir_;
    o.adapter = adapter_;
    o.clock = clock_;
    return o;
  }

  std::shared_ptr<Broker> start(BrokerOptions o) {
    auto broker = Broker::create(std::move(o));
    opened_.push_back(broker);
    return broker;
  }
  std::shared_ptr<Broker> start() { return start(options()); }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<PlaceholderAdapter> adapter_;
  std::vector<std::shared_ptr<Broker>> opened_;
};

}  // namespace talvex
