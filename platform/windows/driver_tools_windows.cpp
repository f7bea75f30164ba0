// The driver helper's tools on Windows: real processes through the process seam.
#include <memory>

#include "platform/driver_tools.h"
#include "platform/process.h"

namespace talvex::platform {

std::shared_ptr<DriverTools> open_driver_tools() { return std::make_shared<ProcessDriverTools>(open_process_api()); }

}  // namespace talvex::platform
