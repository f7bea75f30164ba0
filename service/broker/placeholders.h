// Minimal stand-ins for the components the broker builds or is given, used where no real
// component was supplied (tests, and components whose subsystem is not wired in).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "service/components/components.h"

namespace talvex {

// Placeholders: they hold no files and run no threads; they only remember what was asked.

class PlaceholderAdapter : public AdapterComponent {
 public:
  void set_enable_system_actions(bool enabled) override;
  void close() override;
  bool enable_system_actions() const;
  bool closed() const;
  // Answers as an adapter without its Windows layer that knows nothing of the machine.
  Json status() override;
  Json capabilities() override;

 private:
  mutable std::mutex mutex_;
  bool enable_system_actions_ = false;
  bool closed_ = false;
};

// A registry without a file, for tests that do not look at diagnostics.json.
class PlaceholderDiagnostics : public DiagnosticsRegistry {
 public:
  PlaceholderDiagnostics() : DiagnosticsRegistry(DiagnosticsRegistryOptions{}, nullptr) {}
};

class PlaceholderChatStore : public ChatStoreComponent {
 public:
  void wake_waiters() override;
  void close() override;
  int wake_count() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  int wakes_ = 0;
  bool closed_ = false;
};

// Fills every empty factory with its placeholder.
BrokerComponentFactories with_placeholders(BrokerComponentFactories factories);

}  // namespace talvex
