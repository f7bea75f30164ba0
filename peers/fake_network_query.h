// Test support: a network-query platform that names made-up children, for tests whose fake
// process calls start them.
#pragma once

#include "platform/network_query.h"

namespace talvex::peers {

class FakePlatform : public platform::NetworkQueryApi {
 public:
  bool supported() override { return is_supported; }
  platform::ProcessStart worker_start() override { return {{"/fake/netquery", "worker"}, "/"}; }
  platform::ProcessStart candidates_start() override { return {{"/fake/netquery", "candidates"}, "/"}; }
  platform::ProcessStart observer_start() override { return {{"/fake/netquery", "observer"}, "/"}; }
  bool is_supported = true;
};

}  // namespace talvex::peers
