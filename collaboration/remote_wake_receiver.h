// What the peer post receipt asks of remote wake: once a paired PC's post is stored as a chat
// message, remote wake decides whether it starts a job and answers its wake receipt. The hub
// holds the receiver; the receipt code never needs to know how the decision is made.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace talvex::collaboration {

class RemoteWakeReceiver {
 public:
  virtual ~RemoteWakeReceiver() = default;
  // The wake receipt for the stored message `message_id` that `peer_id` posted to `room_id`.
  // Throws when the outcome cannot be confirmed; the caller then records the post as
  // unconfirmed and keeps it stored.
  virtual Json receive(const std::string& peer_id, const std::string& room_id,
                       std::int64_t message_id, const std::string& text) = 0;
};

}  // namespace talvex::collaboration
