// The broker's side of the input lease: the input controller is built on the first input
// action, over the broker's two frame checks, the platform adapter's input context and the
// native sender, and every input action runs through it for the authenticated caller. The
// broker also ends leases through it (agent revoked, task ended, close); the icon's stop
// reaches it without the broker lock.
#include <memory>
#include <string>
#include <utility>

#include "common/errors.h"
#include "desktop/input_controller.h"
#include "desktop/native_input.h"
#include "service/actions/actions.h"
#include "service/broker/core.h"

namespace talvex {

namespace {

BrokerError controller_stopping() {
  return BrokerError("CONTROLLER_CLOSED", "The controller is stopping.", 503);
}

// The callbacks hold the broker weakly: the controller may outlive it in the icon's hands.
std::shared_ptr<Broker> live(const std::weak_ptr<Broker>& broker) {
  auto strong = broker.lock();
  if (!strong) throw controller_stopping();
  return strong;
}

class BrokerInputController final : public InputControllerComponent {
 public:
  BrokerInputController(std::unique_ptr<desktop::InputController> controller,
                        std::weak_ptr<Broker> broker)
      : controller_(std::move(controller)), broker_(std::move(broker)) {}

  void release_lease_of(const std::string& holder_id) override {
    controller_->release_actor(holder_id);
  }

  void release_task(const std::string& holder_id, const std::string& task_id) override {
    controller_->release_task(holder_id, task_id);
  }

  // Takes only the controller's own lock.
  void stop_as_operator() override {
    controller_->execute(Actor::admin().id(), "input.stop", Json::object());
  }

  Json perform(const std::string& action, const Json& args, const Actor& caller) override {
    if (stopping()) throw controller_stopping();
    Json answer = controller_->execute(caller.id(), action, args);
    // close() stops input before it waits for the broker lock, so a lease acquired by a run
    // that was already under way would outlive the broker; end it here instead.
    if (action == "input.acquire" && stopping()) {
      stop_as_operator();
      throw controller_stopping();
    }
    return answer;
  }

 private:
  bool stopping() const {
    auto broker = broker_.lock();
    return !broker || broker->stopping() || broker->closed();
  }

  std::unique_ptr<desktop::InputController> controller_;
  std::weak_ptr<Broker> broker_;
};

}  // namespace

std::shared_ptr<InputControllerComponent> Broker::input_controller() const {
  return input_controller_.load();
}

std::shared_ptr<InputControllerComponent> Broker::inputs() {
  std::lock_guard guard(lock_);
  if (auto input = input_controller_.load()) return input;
  // Nothing is built once close has begun: its stop has already run.
  if (stopping_.load() || closed_.load()) throw controller_stopping();
  if (!adapter_->reads_input_context()) {
    throw CodedError(std::string(actions::GATE_INPUT_CONTEXT.code),
                     std::string(actions::GATE_INPUT_CONTEXT.message));
  }

  std::weak_ptr<Broker> self = weak_from_this();
  desktop::InputController::FrameCheck frame_check = [self](const std::string& frame_id,
                                                            const std::string& actor_id) {
    return live(self)->verify_input_frame(frame_id, actor_id);
  };
  desktop::InputController::PointMapper point = [self](const std::string& frame_id, const Json& x,
                                                       const Json& y, const std::string& actor_id) {
    return live(self)->input_point(frame_id, x, y, actor_id);
  };
  desktop::InputController::ContextReader context = [adapter = adapter_] {
    return adapter->input_context();
  };
  std::shared_ptr<desktop::InputNative> native = options_.input_native;
  if (!native) native = std::make_shared<desktop::NativeInputWindows>();

  auto controller = std::make_unique<desktop::InputController>(
      std::move(frame_check), std::move(point), std::move(context), std::move(native), clock_);
  auto input = std::make_shared<BrokerInputController>(std::move(controller), self);
  input_controller_.store(input);
  return input;
}

}  // namespace talvex
