/*
 * Tests TrayIcon against a scripted back end that records each Windows-facing call and replays
 * queued window messages through the procedure TrayIcon passes to create_hidden_window. Each test
 * builds a Fixture, which owns the back end, two local display-state holders and counters that the
 * callbacks bump. It then calls run, often with an on_ready hook that sends messages straight into
 * proc during set-up. After run returns, the tests compare the recorded notify operations, call
 * names, published status records and callback counts, which pins down the order of set-up,
 * retries, close, release and on_exit.
 */
#include "service/launcher/tray_icon.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace talvex::launcher {
namespace {

constexpr std::uint32_t kTaskbar = 0xC123;
constexpr platform::Handle kWindow = 0x42;

// Builds a 24-byte display notification. The 16-byte GUID comes first in its field layout (Data1
// as four bytes, Data2 and Data3 as two bytes each, all low byte first, then the eight Data4
// bytes), followed by the length and the value as four little-endian bytes each.
std::string payload(const std::string& guid, std::uint32_t length, std::uint32_t value) {
  const auto g = *platform::guid_from_text(guid);
  std::string bytes;
  auto u32 = [&](std::uint32_t v) {
    // Shifting by 8*i emits the low byte first, so a length of 4 becomes 04 00 00 00, the form
    // display_notification checks at offset 16.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32(g.Data1);
  bytes.push_back(static_cast<char>(g.Data2 & 0xFF));
  bytes.push_back(static_cast<char>(g.Data2 >> 8));
  bytes.push_back(static_cast<char>(g.Data3 & 0xFF));
  bytes.push_back(static_cast<char>(g.Data3 >> 8));
  for (auto b : g.Data4) bytes.push_back(static_cast<char>(b));
  u32(length);
  u32(value);
  return bytes;
}

// Records every call; the message loop replays the scripted messages, then quits by itself
// through WM_CLOSE unless a script step ended it first.
struct ScriptedBackend : TrayBackend {
  // One window message; wparam and lparam default to 0, so {kWmClose} is a complete entry.
  struct Message {
    std::uint32_t message;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
  };
  std::vector<std::string> calls;
  std::vector<std::pair<std::uint32_t, NotifyIconData>> notified;
  std::vector<std::uint32_t> retry_delays;
  std::deque<bool> add_results;  // NIM_ADD answers; true when empty
  // NIM_SETVERSION answers, consumed front-first; true once empty, as with add_results.
  std::deque<bool> version_results;
  // Consumed front-first by message_loop; when it runs dry the loop appends WM_CLOSE.
  std::deque<Message> script;
  std::deque<std::uint32_t> menu_choices;
  std::vector<std::vector<TrayMenuItem>> menus;
  std::vector<std::string> payloads;  // what display_notification answers, by lparam index
  // Returned by subscribe_display; one test swaps in a malformed array to check that the icon
  // tolerates it.
  Json subscription = Json{{"session", true}, {"console", true}};
  bool subscribe_throws = false;
  bool window_fails = false;
  // Set only by quit, and the only thing that ends message_loop.
  bool quit_posted = false;
  // Captured in create_hidden_window, so tests can call the procedure directly with messages
  // outside the script.
  TrayWindowProc proc;

  std::uint32_t taskbar_message() override {
    calls.push_back("taskbar_message");
    return kTaskbar;
  }
  platform::Handle create_hidden_window(TrayWindowProc procedure) override {
    calls.push_back("create_hidden_window");
    if (window_fails) throw std::runtime_error("no window");
    proc = std::move(procedure);
    return kWindow;
  }
  platform::Handle icon() override { return 7; }
  // Answer of retry_timer; false makes the pending record report retry_scheduled false.
  bool timers_work = true;
  // Every requested delay is kept in order, so the 1-second then 30-second schedule can be
  // checked.
  bool retry_timer(platform::Handle, std::uint32_t ms) override {
    retry_delays.push_back(ms);
    return timers_work;
  }
  void cancel_retry(platform::Handle) override { calls.push_back("cancel_retry"); }
  bool chat_timer(platform::Handle, bool on) override {
    calls.push_back(on ? "chat_on" : "chat_off");
    return true;
  }
  Json subscribe_display(platform::Handle) override {
    calls.push_back("subscribe");
    if (subscribe_throws) throw std::runtime_error("no power notifications");
    return subscription;
  }
  void unsubscribe_display() override { calls.push_back("unsubscribe"); }
  std::optional<std::string> display_notification(std::intptr_t data) override {
    // lparam is a 1-based index into payloads; 0, negative or past-the-end values answer nothing.
    if (data <= 0 || static_cast<std::size_t>(data) > payloads.size()) return std::nullopt;
    const std::string& bytes = payloads[static_cast<std::size_t>(data) - 1];
    // What the Windows back end checks: one of the two GUIDs with a length of exactly 4.
    const bool known = bytes.substr(0, 16) == payload(desktop::kSessionDisplayStateGuid, 4, 0).substr(0, 16) ||
                       bytes.substr(0, 16) == payload(desktop::kConsoleDisplayStateGuid, 4, 0).substr(0, 16);
    // Rejects a known GUID whose length field is not exactly 4, e.g. payload(session, 5, 1).
    if (!known || bytes.substr(16, 4) != std::string("\x04\0\0\0", 4)) return std::nullopt;
    return bytes;
  }
  bool notify(std::uint32_t operation, const NotifyIconData& data) override {
    notified.emplace_back(operation, data);
    auto next = [](std::deque<bool>& answers) {
      if (answers.empty()) return true;
      const bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
    // Only NIM_ADD and NIM_SETVERSION can be scripted to fail; modify, delete and set-focus always
    // succeed.
    if (operation == kNimAdd) return next(add_results);
    if (operation == kNimSetVersion) return next(version_results);
    return true;
  }
  std::intptr_t default_proc(platform::Handle, std::uint32_t, std::uintptr_t, std::intptr_t) override {
    calls.push_back("default_proc");
    // 77 marks a message handed on to the default procedure, so tests can tell it apart from one
    // TrayIcon answered itself.
    return 77;
  }
  std::uint32_t popup_menu(platform::Handle, const std::vector<TrayMenuItem>& items) override {
    menus.push_back(items);
    if (menu_choices.empty()) return 0;
    const auto choice = menu_choices.front();
    menu_choices.pop_front();
    return choice;
  }
  // Keeps dispatching until quit is posted; with an empty script the appended WM_CLOSE must lead
  // TrayIcon to quit, or this never returns.
  void message_loop() override {
    calls.push_back("loop");
    while (!quit_posted) {
      if (script.empty()) script.push_back({kWmClose});
      const Message m = script.front();
      script.pop_front();
      proc(kWindow, m.message, m.wparam, m.lparam);
    }
  }
  void destroy_window(platform::Handle window) override {
    calls.push_back("destroy_window");
    // Calls the procedure with WM_DESTROY before returning, as the header requires of the real
    // back end, so TrayIcon's destroy handling runs inside this call.
    proc(window, kWmDestroy, 0, 0);
  }
  void quit() override { quit_posted = true; }
  void release() override { calls.push_back("release"); }

  // Just the NIM codes in call order, without their data.
  std::vector<std::uint32_t> operations() const {
    std::vector<std::uint32_t> out;
    for (const auto& [op, data] : notified) out.push_back(op);
    return out;
  }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Packs the event in the low word and the icon id in the high word, the lparam layout under
// NOTIFYICON_VERSION_4; a double click on id 1 gives (1 << 16) | 0x0203 = 0x10203.
std::intptr_t icon_event(std::uint32_t event, std::uint32_t id = ICON_ID) {
  return static_cast<std::intptr_t>((id << 16) | event);
}

// The holders are passed as session and console, so tests read these instances instead of the
// process-wide ones.
struct Fixture {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  desktop::DisplayStateHolder session{desktop::kSessionDisplayStateGuid, "session_display_state"};
  desktop::DisplayStateHolder console{desktop::kConsoleDisplayStateGuid, "console_display_state"};
  std::vector<Json> statuses;
  int opened = 0;
  int exits = 0;
  int stops = 0;
  std::deque<Json> chat;  // one snapshot per poll; the last one repeats

  TrayCallbacks callbacks(bool with_chat = false) {
    TrayCallbacks c;
    c.on_open = [this] { ++opened; };
    c.on_exit = [this] { ++exits; };
    c.on_status = [this](const Json& record) { statuses.push_back(record); };
    c.on_stop_input = [this] { ++stops; };
    // Without with_chat, chat_status stays empty.
    if (with_chat) {
      c.chat_status = [this] {
        Json next = chat.front();
        if (chat.size() > 1) chat.pop_front();
        return next;
      };
    }
    return c;
  }
  std::unique_ptr<TrayIcon> icon(bool with_chat = false) {
    // Port 8765 shows up in the expected tooltip and menu text.
    return std::make_unique<TrayIcon>(8765, callbacks(with_chat), backend, nullptr, &session, &console);
  }
};

TEST(TrayIcon, ConstructionIsInertAndChecksItsArguments) {
  Fixture f;
  // 0, 65536 and -1 all throw, so accepted ports lie in 1 to 65535.
  for (std::int64_t port : {0, 65536, -1}) {
    EXPECT_THROW(TrayIcon(port, f.callbacks(), f.backend), std::invalid_argument) << port;
  }
  TrayCallbacks missing = f.callbacks();
  missing.on_exit = nullptr;
  try {
    TrayIcon icon(8765, missing, f.backend);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Tray callbacks must be callable");
  }
  // The builder throws if called, so this construction succeeding shows the constructor never
  // builds a back end.
  TrayIcon icon(8765, f.callbacks(), nullptr, [] () -> std::shared_ptr<TrayBackend> { throw std::logic_error("built"); });
  // The status before run: not registered and no version.
  EXPECT_EQ(icon.snapshot(), (Json{{"mode", "tray"}, {"icon_registered", false}, {"version", nullptr}}));
  EXPECT_EQ(icon.tooltip(), "Talvex 실행 중 · 127.0.0.1:8765\n두 번 클릭하여 프로그램 열기");
  EXPECT_TRUE(f.backend->calls.empty());
}

TEST(TrayIcon, RunsOnceAndCleansUpInOrder) {
  Fixture f;
  auto icon = f.icon();
  int ready = 0;
  icon->run([&] { ++ready; });
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(f.exits, 1);
  // An empty script ends the loop with one WM_CLOSE, so the whole run is add, set version, delete.
  EXPECT_EQ(f.backend->operations(), (std::vector<std::uint32_t>{kNimAdd, kNimSetVersion, kNimDelete}));
  const auto& added = f.backend->notified[0].second;
  EXPECT_EQ(added.window, kWindow);
  EXPECT_EQ(added.flags, 135u);
  EXPECT_EQ(added.callback_message, TRAY_MESSAGE);
  // Only the NIM_SETVERSION call carries version 4; the add carries 0.
  EXPECT_EQ(added.version, 0u);
  EXPECT_EQ(f.backend->notified[1].second.version, 4u);
  // The last record sent to on_status equals snapshot, so publishing both stores the status and
  // reports it.
  EXPECT_EQ(f.statuses.back(), icon->snapshot());
  EXPECT_EQ(f.backend->count("release"), 1);
  EXPECT_EQ(f.backend->count("destroy_window"), 1);
  // Release comes after destroy_window, as the very last back-end call.
  EXPECT_EQ(f.backend->calls.back(), "release");
  // A second run throws logic_error without calling on_exit again.
  EXPECT_THROW(icon->run(), std::logic_error);
  EXPECT_EQ(f.exits, 1);
}

TEST(TrayIcon, RetriesTenTimesEverySecondThenEveryThirtySeconds) {
  Fixture f;
  // Eleven failed adds: the set-up try and ten timer retries. Each failure schedules the next try,
  // failures 1 to 10 at 1000 ms and the eleventh at 30000 ms. The eleventh tick drives the twelfth
  // try.
  f.backend->add_results.assign(11, false);
  for (int i = 0; i < 11; ++i) f.backend->script.push_back({kWmTimer, RETRY_TIMER, 0});
  auto icon = f.icon();
  Json pending;
  icon->run([&] { pending = icon->snapshot(); });
  // on_ready runs after the first failed add, so the record shows one failure with the service
  // still running.
  EXPECT_EQ(pending, (Json{{"mode", "tray"}, {"icon_registered", false}, {"version", nullptr},
                           {"error_code", "TRAY_REGISTRATION_PENDING"}, {"retry_scheduled", true},
                           {"registration_failures", 1}, {"service_running", true}}));
  std::vector<std::uint32_t> expected(10, 1000);
  expected.push_back(30000);
  EXPECT_EQ(f.backend->retry_delays, expected);
  // The twelfth try succeeded: registered, the failure count gone, the retry timer killed.
  bool registered = false;
  for (const auto& record : f.statuses) {
    if (record == Json{{"mode", "tray"}, {"icon_registered", true}, {"version", 4}}) registered = true;
  }
  EXPECT_TRUE(registered);
  EXPECT_GE(f.backend->count("cancel_retry"), 1);
}

// Even with no retry timer, run ends normally and on_exit still runs.
TEST(TrayIcon, PendingRecordSaysWhenEvenTheRetryTimerFailed) {
  Fixture f;
  f.backend->add_results = {false};
  f.backend->timers_work = false;
  auto icon = f.icon();
  Json pending;
  icon->run([&] { pending = icon->snapshot(); });
  EXPECT_EQ(pending["retry_scheduled"], false);
  EXPECT_EQ(pending["service_running"], true);
  EXPECT_EQ(f.exits, 1);
}

// A failed NIM_SETVERSION counts as a registration failure and deletes the icon just added; later
// retries may add more operations, so only the first three are checked.
TEST(TrayIcon, FailedVersionRemovesTheAddedIcon) {
  Fixture f;
  f.backend->version_results = {false};
  auto icon = f.icon();
  Json pending;
  icon->run([&] { pending = icon->snapshot(); });
  EXPECT_EQ(pending["registration_failures"], 1);
  const auto ops = f.backend->operations();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ((std::vector<std::uint32_t>(ops.begin(), ops.begin() + 3)),
            (std::vector<std::uint32_t>{kNimAdd, kNimSetVersion, kNimDelete}));
}

// The taskbar-created message re-adds without a delete first. Registered goes false before the
// first add, true, false, true after the second add, and false on close.
TEST(TrayIcon, TaskbarCreatedRegistersAgainAndIsIgnoredWhileClosing) {
  Fixture f;
  f.backend->script = {{kTaskbar}};
  auto icon = f.icon();
  icon->run();
  std::vector<bool> registered;
  for (const auto& record : f.statuses) registered.push_back(record["icon_registered"].get<bool>());
  EXPECT_EQ(registered, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(f.backend->operations(),
            (std::vector<std::uint32_t>{kNimAdd, kNimSetVersion, kNimAdd, kNimSetVersion, kNimDelete}));
}

// After close, the taskbar message, both timers and icon events all go to default_proc, and the
// second close adds no destroy, unsubscribe or delete.
TEST(TrayIcon, ClosingIgnoresTimerTaskbarAndIconMessages) {
  Fixture f;
  auto icon = f.icon(true);
  f.chat = {Json{{"enabled", true}, {"unread_count", 1}, {"latest_incoming_id", 1}}};
  std::vector<std::intptr_t> answers;
  icon->run([&] {
    icon->close();
    icon->close();
    for (auto [message, wparam, lparam] : std::vector<ScriptedBackend::Message>{
             {kTaskbar, 0, 0}, {kWmTimer, RETRY_TIMER, 0}, {kWmTimer, CHAT_TIMER, 0},
             {TRAY_MESSAGE, 0, icon_event(kWmLButtonDblClk)}}) {
      answers.push_back(f.backend->proc(kWindow, message, wparam, lparam));
    }
  });
  EXPECT_EQ(answers, (std::vector<std::intptr_t>{77, 77, 77, 77}));
  EXPECT_EQ(f.opened, 0);
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.backend->count("destroy_window"), 1);
  EXPECT_EQ(f.backend->count("unsubscribe"), 1);
  EXPECT_EQ(f.backend->operations(), (std::vector<std::uint32_t>{kNimAdd, kNimSetVersion, kNimDelete}));
}

// NIN_SELECT alone opens nothing, and events for any icon id other than ICON_ID are ignored.
TEST(TrayIcon, IconEventsByEventAndId) {
  struct Case {
    const char* name;
    std::intptr_t lparam;
    int opened;
    int menus;
  };
  const Case cases[] = {
      {"double click", icon_event(kWmLButtonDblClk), 1, 0},
      {"keyboard select", icon_event(kNinKeySelect), 1, 0},
      {"single click", icon_event(kNinSelect), 0, 0},
      {"context menu", icon_event(kWmContextMenu), 0, 1},
      {"other icon id", icon_event(kWmLButtonDblClk, 2), 0, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.backend->script = {{TRAY_MESSAGE, 0, c.lparam}};
    f.icon()->run();
    EXPECT_EQ(f.opened, c.opened) << c.name;
    EXPECT_EQ(static_cast<int>(f.backend->menus.size()), c.menus) << c.name;
  }
}

TEST(TrayIcon, MenuItemsAndChoices) {
  Fixture f;
  // Choices are consumed per menu in order: open, stop input, nothing, then exit.
  f.backend->menu_choices = {MENU_OPEN, MENU_STOP_INPUT, 0, MENU_EXIT};
  for (int i = 0; i < 5; ++i) f.backend->script.push_back({TRAY_MESSAGE, 0, icon_event(kWmContextMenu)});
  f.icon()->run();
  ASSERT_EQ(f.backend->menus.size(), 4u);  // the exit item closed the icon: the fifth is ignored
  std::vector<std::string> texts;
  for (const auto& item : f.backend->menus[0]) texts.push_back(item.separator ? "-" : item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"프로그램 열기", "로컬 · 127.0.0.1:8765", "AI 마우스·키보드 입력 중지",
                                             "-", "종료"}));
  // The address line is shown grayed.
  EXPECT_TRUE(f.backend->menus[0][1].grayed);
  EXPECT_EQ(f.opened, 1);
  EXPECT_EQ(f.stops, 1);
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.backend->count("destroy_window"), 1);
  const auto ops = f.backend->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), kNimSetFocus), 3);  // not after the exit removed the icon
  EXPECT_EQ(ops.back(), kNimDelete);

  Fixture without;
  without.backend->script = {{TRAY_MESSAGE, 0, icon_event(kWmContextMenu)}};
  TrayCallbacks callbacks = without.callbacks();
  callbacks.on_stop_input = nullptr;
  TrayIcon(8765, callbacks, without.backend, nullptr, &without.session, &without.console).run();
  // With no on_stop_input the stop item is left out, giving four items.
  EXPECT_EQ(without.backend->menus.at(0).size(), 4u);
}

TEST(TrayIcon, SessionMessages) {
  struct Case {
    const char* name;
    ScriptedBackend::Message message;
    std::intptr_t answer;
    bool closes;
  };
  // WM_QUERYENDSESSION answers 1 without closing. WM_ENDSESSION closes only when wparam is
  // nonzero, answering 0. Unhandled messages fall through to 77.
  const Case cases[] = {
      {"query end session", {kWmQueryEndSession, 0, 0}, 1, false},
      {"end session 0", {kWmEndSession, 0, 0}, 77, false},
      {"end session 1", {kWmEndSession, 1, 0}, 0, true},
      {"close", {kWmClose, 0, 0}, 0, true},
      {"other", {0x0401, 0, 0}, 77, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::intptr_t answer = -1;
    bool closed = false;
    // The loop's own end is a WM_CLOSE after the script, so check right after the message.
    f.backend->script = {c.message};
    auto icon = f.icon();
    icon->run([&] {
      answer = f.backend->proc(kWindow, c.message.message, c.message.wparam, c.message.lparam);
      closed = f.backend->count("destroy_window") == 1;
      // Dropping the scripted copy means the message is seen once, directly; the loop then ends
      // through its own WM_CLOSE.
      f.backend->script.clear();
    });
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(closed, c.closes) << c.name;
    EXPECT_EQ(f.exits, 1) << c.name;
  }
}

// Balloons are counted as NIM_MODIFY calls.
TEST(TrayIcon, ChatBalloonOncePerRiseNeverOnTheFirstPoll) {
  struct Case {
    const char* name;
    std::vector<Json> polls;
    int balloons;
  };
  auto snap = [](Json id, bool enabled = true, int unread = 1) {
    return Json{{"enabled", enabled}, {"unread_count", unread}, {"latest_incoming_id", id}};
  };
  // A rise while disabled moves the baseline without a balloon. A non-numeric or negative id
  // leaves the baseline at 5, so 6 still rises. A missing id counts as 0, so 1 rises.
  const Case cases[] = {
      {"first poll only sets the baseline", {snap(9)}, 0},
      {"5 5 7", {snap(5), snap(5), snap(7)}, 1},
      {"rise while off moves the baseline", {snap(5), snap(7, false), snap(7)}, 0},
      {"rise while off, later rise while on", {snap(5), snap(7, false), snap(8)}, 1},
      {"nothing unread", {snap(5), snap(7, true, 0)}, 0},
      {"malformed id changes nothing", {snap(5), snap("x"), snap(-1), snap(6)}, 1},
      {"absent id is 0", {Json{{"enabled", true}, {"unread_count", 1}}, snap(1)}, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.chat.assign(c.polls.begin(), c.polls.end());
    // The first snapshot is taken without a tick, so n polls need n - 1 chat ticks; in "5 5 7" the
    // third poll rises from 5 to 7.
    for (std::size_t i = 1; i < c.polls.size(); ++i) f.backend->script.push_back({kWmTimer, CHAT_TIMER, 0});
    f.icon(true)->run();
    int balloons = 0;
    for (const auto& [op, data] : f.backend->notified) {
      if (op != kNimModify) continue;
      ++balloons;
      EXPECT_EQ(data.flags, 16u);
      EXPECT_EQ(data.info_flags, 145u);
      EXPECT_EQ(data.info_title, "Talvex · 새 메시지");
      EXPECT_EQ(data.info, "나에게 온 새 메시지가 있습니다. 프로그램의 채팅에서 확인하세요.");
    }
    EXPECT_EQ(balloons, c.balloons) << c.name;
    // The chat timer is switched on once at start and off once at close, whatever the polls say.
    EXPECT_EQ(f.backend->count("chat_on"), 1) << c.name;
    EXPECT_EQ(f.backend->count("chat_off"), 1) << c.name;
  }
}

TEST(TrayIcon, RelaysDisplayPayloadsToBothHolders) {
  Fixture f;
  // In order: session value 0, console value 2, a session payload with length 5, and an unknown
  // GUID; the last two are refused by the back end.
  f.backend->payloads = {payload(desktop::kSessionDisplayStateGuid, 4, 0),
                         payload(desktop::kConsoleDisplayStateGuid, 4, 2),
                         payload(desktop::kSessionDisplayStateGuid, 5, 1),
                         payload("11111111-2222-3333-4444-555555555555", 4, 1)};
  Json session;
  Json console;
  std::vector<std::intptr_t> answers;
  auto icon = f.icon();
  icon->run([&] {
    for (std::intptr_t i = 1; i <= 4; ++i) {
      answers.push_back(f.backend->proc(kWindow, kWmPowerBroadcast, kPbtPowerSettingChange, i));
    }
    session = f.session.snapshot();
    console = f.console.snapshot();
  });
  // The power broadcast answers 1 whether or not the payload was accepted.
  EXPECT_EQ(answers, (std::vector<std::intptr_t>{1, 1, 1, 1}));
  // Value 0 reads as off and value 2 as dimmed; the refused third payload did not overwrite the
  // session state.
  EXPECT_EQ(session["session_display_state"], "off") << session.dump();
  EXPECT_EQ(console["console_display_state"], "dimmed") << console.dump();
  // close took both subscriptions away.
  EXPECT_NE(f.session.snapshot()["session_display_state"], "off");
  EXPECT_EQ(f.backend->count("unsubscribe"), 1);
}

TEST(TrayIcon, SubscriptionFailureNeverStopsTheIcon) {
  // Covers both a throwing subscription and a malformed answer; in neither case does the value-1
  // payload reach the session holder, and run still ends normally.
  for (bool throws : {true, false}) {
    Fixture f;
    f.backend->subscribe_throws = throws;
    f.backend->subscription = Json::array({true, true});
    f.backend->payloads = {payload(desktop::kSessionDisplayStateGuid, 4, 1)};
    Json session;
    auto icon = f.icon();
    icon->run([&] {
      f.backend->proc(kWindow, kWmPowerBroadcast, kPbtPowerSettingChange, 1);
      session = f.session.snapshot();
    });
    EXPECT_NE(session["session_display_state"], "on") << session.dump();
    EXPECT_EQ(f.exits, 1);
  }
}

TEST(TrayIcon, CallbackFailureEndsTheLoopAndIsRaisedAfterCleanUp) {
  Fixture f;
  // The double click throws, so the loop ends before the taskbar message: only one add appears.
  f.backend->script = {{TRAY_MESSAGE, 0, icon_event(kWmLButtonDblClk)}, {kTaskbar}};
  TrayCallbacks callbacks = f.callbacks();
  callbacks.on_open = [] { throw std::runtime_error("open failed"); };
  TrayIcon icon(8765, callbacks, f.backend, nullptr, &f.session, &f.console);
  try {
    icon.run();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "open failed");
  }
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.backend->count("destroy_window"), 1);
  EXPECT_EQ(f.backend->count("release"), 1);
  EXPECT_EQ(f.backend->operations(), (std::vector<std::uint32_t>{kNimAdd, kNimSetVersion, kNimDelete}));
}

TEST(TrayIcon, SetUpFailureStillReleasesAndExits) {
  Fixture f;
  f.backend->window_fails = true;
  auto icon = f.icon();
  EXPECT_THROW(icon->run(), std::runtime_error);
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.backend->count("release"), 1);
  // No window was made, so there is nothing to destroy, yet release and on_exit still run.
  EXPECT_EQ(f.backend->count("destroy_window"), 0);

  Fixture refused;
  // With neither a back end nor a builder, run raises runtime_error and on_exit is still called
  // once.
  TrayIcon off_windows(8765, refused.callbacks(), nullptr, nullptr, &refused.session, &refused.console);
  EXPECT_THROW(off_windows.run(), std::runtime_error);
  EXPECT_EQ(refused.exits, 1);
}

}  // namespace
}  // namespace talvex::launcher
