// Answers for the HTTP API's broker operations that are not written yet. Each refuses
// without touching the broker's state; the file that implements an operation removes its
// line here.
#include <mutex>

#include "service/core.h"

namespace talvex {

}  // namespace talvex
