// Answers for the HTTP API's broker operations that are not written yet. Each refuses
// without touching the broker's state; the file that implements an operation removes its
// line here.
#include <mutex>

#include "service/core.h"

namespace talvex {

// Of the maintenance only the transient input cache exists so far.
void Broker::purge_expired_frames() {
  std::lock_guard guard(lock_);
  if (closed_.load()) return;
  purge_transient_inputs();
}


}  // namespace talvex
