#include "service/launcher/program_components.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "collaboration/mail/archive_mail.h"
#include "collaboration/collaboration_service.h"
#include "collaboration/schedule_manager.h"
#include "service/broker/core.h"
#include "virtual_displays/monitor_service.h"

namespace talvex {
namespace {

std::shared_ptr<ScheduleManagerComponent> make_broker_schedule_manager(Broker& broker,
                                                                       const std::filesystem::path& data_dir,
                                                                       std::shared_ptr<Clock> clock) {
  // The broker owns the manager and closes it before it is destroyed, so the callbacks may
  // keep a plain reference.
  ScheduleManagerOptions options;
  options.clock = std::move(clock);
  options.job_inspector = [&broker](const std::string& owner_id, const std::string& job_id) {
    return broker.inspect_scheduled_job(owner_id, job_id);
  };
  return std::make_shared<ScheduleManager>(
      data_dir,
      [&broker](const std::string& owner_id, const std::string& action, const Json& args,
                const std::string& request_id, double expires_at) {
        return broker.dispatch_schedule(owner_id, action, args, request_id, expires_at);
      },
      std::move(options));
}

}  // namespace

void install_program_components(BrokerComponentFactories& components) {
  if (!components.archive_mail) components.archive_mail = collaboration::open_archive_mail;
  if (!components.collaboration) {
    components.collaboration = [](Broker& broker, const std::filesystem::path&) {
      return make_collaboration_services(broker);
    };
  }
  if (!components.collaboration_capabilities) {
    components.collaboration_capabilities = collaboration_capabilities;
  }
  if (!components.schedule_manager) components.schedule_manager = make_broker_schedule_manager;
  if (!components.monitor_service) {
    components.monitor_service = [](Broker& broker) {
      // The service keeps its host weakly: this pointer shares the broker's ownership.
      const std::shared_ptr<MonitorHost> host(broker.shared_from_this(), static_cast<MonitorHost*>(&broker));
      return vdd::make_monitor_service(host, broker.data_dir());
    };
  }
}

}  // namespace talvex
