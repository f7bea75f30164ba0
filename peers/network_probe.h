// The network probe with its real collaborators, for the program's entry (which cannot take
// in the process calls' header beside the driver shell's).
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace talvex::peers {

// The report of `talvex --network-self-test-ip`; throws std::invalid_argument for a bad
// address or idle interval.
Json network_self_test(const std::string& address, std::int64_t idle_seconds);

}  // namespace talvex::peers
