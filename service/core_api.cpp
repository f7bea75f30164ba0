// Placeholder answers for HTTP API broker operations (BrokerApi) that no file implements yet.
// Each such answer refuses with 501 not_implemented "This operation is not available yet."
// and is removed by whoever writes the real operation; at present every operation is written.
#include "service/core.h"

namespace talvex {}  // namespace talvex
