// Shared by the room library's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collaboration/library_store.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "service/chat/chat_store.h"

namespace talvex {

// The two agents the library tests' chats are seen as.
inline const std::string kAgent = "agent-a";
inline const std::string kOther = "agent-b";
inline const std::vector<std::string> kAgents = {kAgent, kOther};

// `call` must raise `code` with `status` and, unless `message` is empty, that exact message.
template <typename F>
void expect_refusal(F&& call, const std::string& code, const std::string& message, int status) {
  try {
    call();
    ADD_FAILURE() << "expected " << code;
  } catch (const CodedError& error) {
    EXPECT_EQ(error.code(), code) << error.message();
    if (!message.empty()) {
      EXPECT_EQ(error.message(), message);
    }
    EXPECT_EQ(error.status(), status) << code;
  }
}

// One PC's library over its own real chat store, seeing the chat as `agents` allow.
struct LibraryPc {
  LibraryPc(const std::filesystem::path& dir, std::shared_ptr<ManualClock> clock, std::vector<std::string> agents)
      : agents(std::move(agents)) {
    std::filesystem::create_directories(dir);
    chat = std::make_unique<ChatStore>(dir / "chat.sqlite3", clock);
    device = new_uuid_hyphenated();
    LibraryCallbacks callbacks;
    callbacks.visible = [this](const std::string& actor, const Json& options) {
      ChatExportOptions export_options;
      export_options.since_id = options["since_id"];
      export_options.limit = options["limit"];
      export_options.before_id = options.value("before_id", Json(nullptr));
      export_options.compact = options["compact"];
      return chat->export_messages(actor, export_options, this->agents);
    };
    callbacks.chat_text = [](const std::string& text) { validate_text(Json(text)); };
    library = std::make_unique<LibraryStore>(dir / "library.sqlite3", device, callbacks, clock);
  }
  std::vector<std::string> agents;
  std::unique_ptr<ChatStore> chat;
  std::string device;
  std::unique_ptr<LibraryStore> library;
};

}  // namespace talvex
