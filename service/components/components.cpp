/*
 * Gives the component interfaces their default bodies, each answering as the component does where
 * it is absent or unsupported, so a placeholder refuses instead of pretending to run. The refusals
 * are CodedErrors with NOT_SUPPORTED, BrokerErrors with a 503 or 404 status, or plain
 * runtime_errors. Some defaults do work instead. capture() runs execute() and moves the record's
 * Base64 image into a CaptureImage. MonitorServiceComponent::list() forwards monitor.list to the
 * adapter. The rest return fixed empty answers: the unsupported driver status, a null archive
 * mailer and no stored collaboration response.
 */
#include "service/components/components.h"

#include <stdexcept>
#include <utility>

namespace talvex {

namespace {

// Being [[noreturn]] lets the defaults below end with this call and no return statement.
[[noreturn]] void needs_windows() { throw CodedError("NOT_SUPPORTED", kNeedsWindowsDesktop); }

}  // namespace

Json AdapterComponent::execute(const std::string&, const Json&) { needs_windows(); }

Json AdapterComponent::capture(const Json& args, CaptureImage& image) {
  // With the default execute() this throws NOT_SUPPORTED, so image is left untouched.
  Json record = execute("screen.capture", args);
  // Resets image first so that a record without a string image_base64 yields a null base64 and an
  // empty digest, not the caller's old values.
  image = CaptureImage{};
  if (record.is_object()) {
    auto it = record.find("image_base64");
    if (it != record.end() && it->is_string()) {
      // Moves the text instead of copying it, then erases the key, so {"image_base64": "...",
      // "ok": true} comes back as {"ok": true}.
      image.base64 = std::make_shared<const std::string>(std::move(it->get_ref<std::string&>()));
      record.erase(it);
    }
  }
  return record;
}

Json VirtualDisplayComponent::perform(const std::string&, const Json&) {
  throw CodedError("NOT_SUPPORTED", "Virtual display control is unavailable in this environment.");
}

// Without a real controller the driver status is always the fixed unsupported record.
Json VirtualDisplayComponent::status() { return unsupported_driver_status(); }

// Nothing is supported or installed: state unsupported, no outputs, a package neither available
// nor integrity verified, and a null job.
Json unsupported_driver_status() {
  Json package = Json::object();
  package["available"] = false;
  package["integrity_verified"] = false;
  Json status = Json::object();
  status["supported"] = false;
  status["installed"] = false;
  status["state"] = "unsupported";
  status["outputs"] = Json::array();
  status["package"] = std::move(package);
  status["job"] = nullptr;
  return status;
}

void ChatStoreComponent::post_notice(const std::string&, const std::string&, const std::string&) {
  // A plain runtime_error rather than a CodedError, as the contract only promises a throw.
  throw std::runtime_error("The chat store cannot store notices.");
}

Json MonitorServiceComponent::list(AdapterComponent& adapter, const Json& args) {
  // Without a monitor service the list is the adapter's own answer, undecorated.
  return adapter.execute("monitor.list", args);
}

Json MonitorServiceComponent::perform(const std::string&, const Json&, const Actor&) {
  needs_windows();
}

namespace {

[[noreturn]] void schedules_unavailable() {
  throw CodedError("NOT_SUPPORTED", kSchedulesUnavailable);
}

}  // namespace

Json ScheduleManagerComponent::list(const std::optional<std::string>&) { schedules_unavailable(); }

Json ScheduleManagerComponent::cancel(const std::string&, const std::optional<std::string>&) {
  schedules_unavailable();
}

Json ScheduleManagerComponent::create(const std::string&, const std::string&, const std::string&,
                                      const Json&, const Json&) {
  schedules_unavailable();
}

Json InputControllerComponent::perform(const std::string&, const Json&, const Actor&) {
  throw CodedError("NOT_SUPPORTED", "This adapter cannot verify native input context.");
}

Json CollaborationComponent::execute(const Actor&, const Json&, const Json&, const Json&,
                                     const Json&) {
  throw BrokerError("NOT_SUPPORTED", "Collaboration services are unavailable in this environment.",
                    503);
}

void CollaborationHost::require_active_agent(const std::string&) {
  // Refuses every id, so no agent counts as active without a real host.
  throw BrokerError("invalid_agent", "The agent does not exist or has been revoked.", 404);
}

Json CollaborationHost::chat_export_page(const std::string&, const Json&) {
  throw BrokerError("NOT_SUPPORTED", "The chat mailbox is unavailable in this environment.", 503);
}

void CollaborationHost::check_chat_text(const std::string&) {
  throw BrokerError("NOT_SUPPORTED", "The chat mailbox is unavailable in this environment.", 503);
}

const std::shared_ptr<ArchiveMailComponent>& CollaborationHost::archive_mail() const {
  // A function-local static null pointer, because the method returns a reference and a temporary
  // would dangle.
  static const std::shared_ptr<ArchiveMailComponent> none;
  return none;
}

Json CollaborationHost::chat_send(const Actor&, const Json&, const std::optional<std::string>&) {
  throw BrokerError("NOT_SUPPORTED", "The chat mailbox is unavailable in this environment.", 503);
}

Json CollaborationHost::chat_store_remote(const std::string&, const std::string&, const std::string&) {
  throw BrokerError("NOT_SUPPORTED", "The chat mailbox is unavailable in this environment.", 503);
}

std::optional<Json> CollaborationComponent::lookup(const Actor&, const std::string&) {
  // No stored response, so nothing is replayed.
  return std::nullopt;
}

}  // namespace talvex
