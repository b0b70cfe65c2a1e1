// The Wayland backend on real headless compositors with real editors:
// headless sway (toplevel list and screencopy) and headless mutter (no
// toplevel list for clients: windows and focus from the accessibility bus).
// With CI=true a compositor that cannot start fails the test; it never skips.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/input_activity.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"
#include "platform/window_title.hpp"

namespace {

using platform::testing::Compositor;
using platform::testing::WaylandDesktop;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// On sway input is told by the seat's return from idleness (a second
// without input): the pointer is moved, now and then, until a move after
// `before` is told; the last input told, checked to be one of those moves.
void expect_pointer_moves_told(platform::InputActivity& activity, WaylandDesktop& desktop,
                               std::chrono::steady_clock::time_point before) {
  std::optional<std::chrono::steady_clock::time_point> last;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (int move = 0; std::chrono::steady_clock::now() < limit && !(last && *last >= before); ++move) {
    ASSERT_TRUE(desktop.move_pointer(move % 2 == 0 ? 200 : 300, 200));
    const auto next = std::min(limit, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    while (std::chrono::steady_clock::now() < next && !(last && *last >= before)) {
      last = activity.snapshot().last_of(platform::InputKind::motion);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(last.has_value()) << "the pointer's moves were not seen as input";
  EXPECT_GE(*last, before);
  EXPECT_LE(*last, std::chrono::steady_clock::now());
}

class WaylandWindowServer : public ::testing::TestWithParam<Compositor> {
 protected:
  void SetUp() override {
    auto desktop = WaylandDesktop::start(GetParam());
    if (!desktop) {
      if (in_ci()) FAIL() << desktop.error();
      GTEST_SKIP() << desktop.error();
    }
    desktop_ = std::move(*desktop);
    // This process reads the desktop as the router would inside it.
    for (const auto& [name, value] : desktop_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
    docs_ = desktop_->home().home() / "docs";
    std::filesystem::create_directories(docs_);
  }

  void open(const std::string& program, const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text;
    auto child = desktop_->launch(program, {file.string()});
    ASSERT_TRUE(child) << child.error();
    programs_.push_back(std::move(*child));
  }

  // Waits for a window list in which `check` holds; the last list either way.
  template <typename Check>
  std::vector<platform::WindowRecord> wait_for(platform::WindowServer& server, Check check) {
    std::vector<platform::WindowRecord> list;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (auto got = server.windows()) {
        list = std::move(*got);
        if (check(list)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return list;
  }

  static const platform::WindowRecord* titled(const std::vector<platform::WindowRecord>& list, std::string_view clean) {
    for (const auto& w : list)
      if (platform::clean_window_title(w.title) == clean) return &w;
    return nullptr;
  }

  // Moves the focus to `target` the compositor's way and waits until the
  // server tells it focused; the focus it told last. A compositor gives the
  // focus to a window when it shows it, and a loaded desktop shows a
  // program's window well after the program drew it (and the server listed
  // it): a move made before then is undone. So the move is made again while
  // the server does not tell the window focused. `moves` gathers what each
  // move answered, for the failure message.
  std::optional<std::uint64_t> focus_until_told(platform::WindowServer& server, const platform::WindowRecord& target,
                                                std::string& moves) {
    std::optional<std::uint64_t> told;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < until) {
      const auto moved = desktop_->focus(target.title);
      moves += moved ? std::string("focused; ") : moved.error() + "; ";
      // The target is told for a second and a half in a row: a window just
      // shown on mutter can say for a moment that it is active while the
      // focus is elsewhere, and a test that went on from such a moment
      // would start from the wrong window.
      const auto settle = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      // Told and then no longer: the focus is moved again.
      int in_a_row = 0;
      while (std::chrono::steady_clock::now() < settle) {
        if (auto f = server.focused_window()) told = *f;
        if (told == target.id) {
          if (++in_a_row >= 15) return told;
        } else if (in_a_row > 0) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return told;
  }

  // The list as a failure message shows it: each window's id and title.
  static std::string describe(
      const std::expected<std::vector<platform::WindowRecord>, platform::WindowServerError>& list) {
    if (!list) return std::string(platform::message(list.error()));
    std::string out;
    for (const auto& w : *list) out += std::to_string(w.id) + " \"" + w.title + "\"; ";
    return out;
  }

  std::unique_ptr<WaylandDesktop> desktop_;
  std::filesystem::path docs_;
  std::vector<std::unique_ptr<platform::Child>> programs_;
};

TEST_P(WaylandWindowServer, EditorsAreListedWithTheirProcessIdentityAndTheCompositorsFocus) {
  if (!desktop_) return;
  open("/usr/bin/mousepad", docs_ / "notes.txt", "Plover counts along the estuary\n");
  open("/usr/bin/gedit", docs_ / "tally.txt", "Curlew tallies for March\n");
  ASSERT_EQ(platform::detect_session_kind(), platform::SessionKind::wayland);
  auto server = platform::open_window_server();
  ASSERT_TRUE(server) << platform::message(server.error());

  const auto list = wait_for(**server, [](const auto& l) { return titled(l, "notes.txt") && titled(l, "tally.txt"); });
  const auto* notes = titled(list, "notes.txt");
  const auto* tally = titled(list, "tally.txt");
  ASSERT_TRUE(notes && tally) << list.size() << " windows";
  // The same identities as on X11: the GTK application id each editor owns.
  EXPECT_EQ(notes->app_id, "org.xfce.mousepad");
  EXPECT_EQ(tally->app_id, "org.gnome.gedit");
  EXPECT_EQ(programs_[0]->pid(), notes->pid);
  EXPECT_EQ(programs_[1]->pid(), tally->pid);
  EXPECT_GE(notes->bounds.width, 100u);
  EXPECT_GE(notes->bounds.height, 100u);
  EXPECT_TRUE(notes->on_screen);
  // Window ids are handed on in 32 bits (the recognizer's command line).
  EXPECT_LE(notes->id, 0xffffffffu);
  EXPECT_LE(tally->id, 0xffffffffu);
  EXPECT_EQ((*server)->window(notes->id)->title, notes->title);

  // The focus follows what the compositor is told, both ways.
  for (const auto* target : {notes, tally, notes}) {
    std::string moves;
    const auto focused = focus_until_told(**server, *target, moves);
    auto front = (*server)->windows();
    EXPECT_EQ(focused, target->id) << target->title << "; moves: " << moves << "; listed: " << describe(front);
    ASSERT_TRUE(front && !front->empty());
    EXPECT_EQ(front->front().id, target->id) << "the focused window is listed first";
  }

  auto displays = (*server)->displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(displays->front().bounds.width, 1280u);
  EXPECT_EQ(displays->front().bounds.height, 800u);

  // A closed window leaves the list and is gone by its id.
  programs_[0].reset();
  wait_for(**server, [&](const auto& l) { return titled(l, "notes.txt") == nullptr; });
  EXPECT_EQ((*server)->window(notes->id).error(), platform::WindowServerError::window_gone);
}

// A window whose title keeps changing is still its program's window: the
// compositor's list, the accessibility bus and sway's tree each hear of a
// new title at their own moment, and no read may tell the window without its
// process (blocked applications and the application's name rest on it) or
// under another id.
TEST_P(WaylandWindowServer, AWindowKeepsItsProcessAndItsIdWhileItsTitleKeepsChanging) {
  if (!desktop_) return;
  auto child = desktop_->launch(
      "/usr/bin/python3", {PLATFORM_TESTING_GTK_WINDOW, "--title", "Tally", "--retitle-ms", "5"}, {{"PYTHONPATH", ""}});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = (*child)->pid();
  programs_.push_back(std::move(*child));
  auto server = platform::open_window_server();
  ASSERT_TRUE(server) << platform::message(server.error());
  const auto ticking = [](const platform::WindowRecord& w) { return w.title.starts_with("Tally "); };
  const auto first = wait_for(**server, [&](const auto& l) { return std::ranges::any_of(l, ticking); });
  const auto shown = std::ranges::find_if(first, ticking);
  ASSERT_NE(shown, first.end()) << describe(first);

  std::set<std::string> titles;
  std::string faults;  // the first few
  int wrong = 0;
  for (int read = 0; read < 200; ++read) {
    auto list = (*server)->windows();
    ASSERT_TRUE(list) << platform::message(list.error());
    for (const auto& w : *list) {
      if (!ticking(w)) continue;
      titles.insert(w.title);
      if ((w.pid != pid || w.id != shown->id) && ++wrong <= 5)
        faults += "read " + std::to_string(read) + ": \"" + w.title + "\" pid " + std::to_string(w.pid) + " id " +
                  std::to_string(w.id) + "; ";
    }
  }
  EXPECT_EQ(shown->pid, pid);
  EXPECT_EQ(wrong, 0) << "expected pid " << pid << " id " << shown->id << ": " << faults;
  // Else the reads above proved nothing.
  EXPECT_GE(titles.size(), 2u) << "the title never changed while the list was read";
}

TEST_P(WaylandWindowServer, PicturesWhereTheCompositorOffersScreencopy) {
  if (!desktop_) return;
  open("/usr/bin/mousepad", docs_ / "notes.txt", "Plover counts along the estuary\n");
  auto server = platform::open_window_server();
  ASSERT_TRUE(server);
  const auto list = wait_for(**server, [](const auto& l) { return titled(l, "notes.txt") != nullptr; });
  const auto* notes = titled(list, "notes.txt");
  ASSERT_TRUE(notes);
  if (GetParam() == Compositor::sway) {
    EXPECT_TRUE((*server)->capture_probe());
    auto picture = (*server)->window_image(notes->id);
    ASSERT_TRUE(picture) << platform::message(picture.error());
    EXPECT_EQ(picture->rgba.size(), std::size_t{picture->width} * picture->height * 4);
    // Cut from the output at the window's place (sway tells it), not the
    // whole output.
    EXPECT_EQ(picture->width, notes->bounds.width);
    EXPECT_EQ(picture->height, notes->bounds.height);
    EXPECT_LT(std::uint64_t{picture->width} * picture->height, 1280u * 800u);
    // Not one flat colour: the editor's text and frame are in it.
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < picture->rgba.size() && colours.size() < 3; i += 4 * 97)
      colours.insert(picture->rgba[i] << 16 | picture->rgba[i + 1] << 8 | picture->rgba[i + 2]);
    EXPECT_GE(colours.size(), 2u);
  } else {
    // mutter offers no client a picture without the portal's consent.
    EXPECT_FALSE((*server)->capture_probe());
    EXPECT_EQ((*server)->window_image(notes->id).error(), platform::WindowServerError::not_offered);
  }
}

TEST_P(WaylandWindowServer, ActivityFromTheSessionsIdleTimeAndApplicationChangesFromTheFocus) {
  if (!desktop_) return;
  open("/usr/bin/mousepad", docs_ / "notes.txt", "Plover counts along the estuary\n");
  open("/usr/bin/gedit", docs_ / "tally.txt", "Curlew tallies for March\n");
  auto server = platform::open_window_server();
  ASSERT_TRUE(server);
  const auto list = wait_for(**server, [](const auto& l) { return titled(l, "notes.txt") && titled(l, "tally.txt"); });
  const auto* notes = titled(list, "notes.txt");
  const auto* tally = titled(list, "tally.txt");
  ASSERT_TRUE(notes && tally);
  std::string moves;
  ASSERT_EQ(focus_until_told(**server, *tally, moves), tally->id) << moves;

  auto activity = platform::open_input_activity(std::chrono::milliseconds(100));
  ASSERT_TRUE(activity) << platform::message(activity.error());
  std::mutex mutex;
  std::vector<platform::Activation> seen;
  (*activity)->set_activation_listener([&](const platform::Activation& a) {
    std::lock_guard lock(mutex);
    seen.push_back(a);
  });
  const auto started = std::chrono::steady_clock::now();
  // The keys that move mutter's focus are the user's input; sway's IPC is
  // not (see below).
  ASSERT_TRUE(desktop_->focus(notes->title));
  bool activated = false;
  bool moved = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < until && !(activated && moved)) {
    {
      std::lock_guard lock(mutex);
      activated = !seen.empty();
    }
    const auto last = (*activity)->snapshot().last_of(platform::InputKind::motion);
    // Input is told at the moment it came or later, never before: the keys
    // typed from here on, not those that moved the focus to tally.
    moved = last.has_value() && *last >= started;
    if (GetParam() == Compositor::sway) moved = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty()) << "no application change was told";
    EXPECT_EQ(seen.front().app_id, "org.xfce.mousepad");
    EXPECT_EQ(seen.front().pid, notes->pid);
    EXPECT_EQ(seen.front().title, notes->title);
  }
  if (GetParam() == Compositor::mutter) {
    EXPECT_TRUE(moved) << "the keys typed on mutter's virtual keyboard were not seen as input";
    return;
  }
  // sway's idle protocol: its IPC moved the focus without input, so none is
  // told; the pointer moved on the compositor's virtual pointer is input,
  // told at the moment it came.
  EXPECT_EQ((*activity)->snapshot().count(platform::InputKind::motion), 0u);
  expect_pointer_moves_told(**activity, *desktop_, std::chrono::steady_clock::now());
}

// sway tells that the seat went idle a second after its last input (or
// after the notice was asked for); the notice, read at the next look of a
// slow poll (or late on a loaded machine), is no input of its own. Input
// after the seat went idle is still told.
TEST(WaylandIdleNotice, ANoticeOfIdlenessReadLateIsNoInput) {
  auto started = WaylandDesktop::start(Compositor::sway);
  if (!started) {
    if (in_ci()) FAIL() << started.error();
    GTEST_SKIP() << started.error();
  }
  auto& desktop = **started;
  for (const auto& [name, value] : desktop.env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
  auto activity = platform::open_input_activity(std::chrono::seconds(3));
  ASSERT_TRUE(activity) << platform::message(activity.error());
  // Two looks of the poll, the notice between them: where the machine is
  // slower the notice is read later, and nothing may be told either way.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ((*activity)->snapshot().count(platform::InputKind::motion), 0u);

  expect_pointer_moves_told(**activity, desktop, std::chrono::steady_clock::now());
}

// On GNOME the user's answer to the desktop's question, put through the
// portal, is the answer told, however late a busy desktop takes the
// question: the portal is held stopped while it is put, for longer than a
// reply from a bus peer is commonly waited for, and nothing may be told
// meanwhile.
TEST(WaylandScreenShare, TheUsersAnswerIsToldHoweverLateTheBusyPortalTakesTheQuestion) {
  auto started = WaylandDesktop::start(Compositor::mutter);
  if (!started) {
    if (in_ci()) FAIL() << started.error();
    GTEST_SKIP() << started.error();
  }
  auto& desktop = **started;
  const auto portal_started = desktop.start_screencast_portal();
  ASSERT_TRUE(portal_started) << portal_started.error();
  for (const auto& [name, value] : desktop.env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
  auto server = platform::open_window_server();
  ASSERT_TRUE(server) << platform::message(server.error());
  ASSERT_NE((*server)->picture_way().find("portal"), std::string::npos) << (*server)->picture_way();

  using Consent = platform::WindowServer::Consent;
  struct Case {
    const char* answer;
    std::expected<void, std::string> (WaylandDesktop::*give)();
    Consent told;
  };
  for (const Case& c : {Case{"decline", &WaylandDesktop::decline_screen, Consent::declined},
                        Case{"share", &WaylandDesktop::share_screen, Consent::granted}}) {
    SCOPED_TRACE(c.answer);
    const pid_t portal = desktop.portal_pid();
    ASSERT_GT(portal, 0);
    ASSERT_EQ(::kill(portal, SIGSTOP), 0);
    std::stop_source stop;
    auto consent = std::async(std::launch::async, [&] { return (*server)->ask_picture_consent(stop.get_token()); });
    // Whatever fails below, the portal runs again and the question is
    // withdrawn before the answer is awaited.
    struct Release {
      pid_t portal;
      std::stop_source& stop;
      ~Release() {
        ::kill(portal, SIGCONT);
        stop.request_stop();
      }
    } release{portal, stop};
    EXPECT_EQ(consent.wait_for(std::chrono::seconds(30)), std::future_status::timeout)
        << "an answer was told while the portal had not taken the question";
    ASSERT_EQ(::kill(portal, SIGCONT), 0);
    const auto given = (desktop.*c.give)();
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(consent.get(), c.told);
  }
}

// The accessibility library keeps its first connection to the bus for the
// life of the process. When that bus goes away (here with its whole desktop)
// while what the desktop's question told on it waits unread, the windows are
// read on without it: no crash, and nothing from the desktop that is gone.
TEST(WaylandAccessibleFrames, WindowsAreReadOnAfterTheAccessibilityBusIsGone) {
  auto first = WaylandDesktop::start(Compositor::mutter);
  if (!first) {
    if (in_ci()) FAIL() << first.error();
    GTEST_SKIP() << first.error();
  }
  const auto portal_started = (*first)->start_screencast_portal();
  ASSERT_TRUE(portal_started) << portal_started.error();
  for (const auto& [name, value] : (*first)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
  auto before = platform::open_window_server();
  ASSERT_TRUE(before) << platform::message(before.error());
  {
    std::stop_source stop;
    auto consent = std::async(std::launch::async, [&] { return (*before)->ask_picture_consent(stop.get_token()); });
    const auto declined = (*first)->decline_screen();
    if (!declined) stop.request_stop();
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(consent.get(), platform::WindowServer::Consent::declined);
  }
  first->reset();

  auto second = WaylandDesktop::start(Compositor::mutter);
  ASSERT_TRUE(second) << second.error();
  for (const auto& [name, value] : (*second)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
  auto after = platform::open_window_server();
  ASSERT_TRUE(after) << platform::message(after.error());
  for (int read = 0; read < 3; ++read) {
    const auto list = (*after)->windows();
    ASSERT_TRUE(list) << platform::message(list.error());
    for (const auto& w : *list) EXPECT_NE(platform::clean_window_title(w.title), "Screen Share") << w.title;
  }
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandWindowServer, ::testing::Values(Compositor::mutter, Compositor::sway),
                         [](const auto& p) { return p.param == Compositor::mutter ? "Mutter" : "Sway"; });

}  // namespace
