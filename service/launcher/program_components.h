// The components both service entries give the broker when their caller gave none: the
// archive digest mailer, the collaboration services with their capability records and the
// schedule manager (on the broker's data directory and clock, with the broker's dispatcher
// and job inspector as its callbacks) and the monitor service with its restore worker.
// Only the entries include later subsystems' factories, so the broker stays below them.
#pragma once

#include "service/components/components.h"

namespace talvex {

// Fills each of those factories that is still empty.
void install_program_components(BrokerComponentFactories& components);

}  // namespace talvex
