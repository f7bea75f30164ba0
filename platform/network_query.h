// Which child answers the network queries: the hidden worker that speaks JSON lines, the
// one-shot candidate lister and the interface observer of LAN reconnection. On Windows they
// are PowerShell with their scripts; elsewhere the network-query stand-in. The interface only names the child; the caller starts it through
// the process calls and judges every answer.
#pragma once

#include <memory>

#include "platform/process.h"

namespace talvex::platform {

class NetworkQueryApi {
 public:
  virtual ~NetworkQueryApi() = default;
  // Whether this system can answer network queries at all (Windows, or its stand-in).
  virtual bool supported() = 0;
  // The worker child: pipes on standard input and output.
  virtual ProcessStart worker_start() = 0;
  // The one-shot candidate child: no standard input, output captured.
  virtual ProcessStart candidates_start() = 0;
  // The interface observer's child: one request id per line in, one frame per line out.
  virtual ProcessStart observer_start() = 0;
};

std::shared_ptr<NetworkQueryApi> open_network_query_api();

}  // namespace talvex::platform
