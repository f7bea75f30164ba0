// The schedule manager as both service entries install it: on the broker's data directory and
// clock, with the broker's dispatcher and job inspector as its callbacks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "service/components/components.h"

namespace talvex {

std::shared_ptr<ScheduleManagerComponent> make_broker_schedule_manager(Broker& broker,
                                                                       const std::filesystem::path& data_dir,
                                                                       std::shared_ptr<Clock> clock);

}  // namespace talvex
