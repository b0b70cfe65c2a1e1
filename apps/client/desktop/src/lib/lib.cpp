#include "kestrin/lib/lib.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "kestrin/aws/aws_state.hpp"
#include "kestrin/commands/catalogue.hpp"
#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/lib/assets.hpp"
#include "kestrin/lib/config.hpp"
#include "kestrin/lib/thread.hpp"
#include "kestrin/shell/app.hpp"
#include "kestrin/stream/stream_state.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

// The exit status of a start-up that cannot go on.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(std::string_view message) {
  support::log::write_line(support::log::Stream::err, message);
  std::exit(kFatalStatus);
}

// SIGINT and SIGTERM are blocked in every thread (the mask is inherited, so
// this runs before any thread starts) and taken by one waiting thread, which
// asks the event loop to exit.
sigset_t block_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void watch_exit_signals(const sigset_t& set, AppHandle app) {
  std::thread([set, app] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    app.request_exit(0);
  }).detach();
}

}  // namespace

void run() {
  // A write to a reader that went away fails instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t exit_signals = block_exit_signals();

  // The first managed state objects.
  auto stream_state = std::make_shared<StreamState>();
  auto sidecar_state = std::make_shared<TesselSidecarState>();
  auto sidecar_client = std::make_shared<TesselSidecarClient>(sidecar_socket_path());
  auto aws_state = std::make_shared<AwsState>();
  auto conduro_state = std::make_shared<ConduroState>();

  Builder builder;
  // Plugins register here, in their fixed order, as each one is built.
  builder.manage(stream_state)
      .manage(sidecar_state)
      .manage(sidecar_client)
      .manage(aws_state)
      .manage(conduro_state)
      .invoke_handler(dispatch_command);

  auto context = run_on_thread_with_stack(kContextThreadStack, [] { return app_context(embedded_assets()); });
  if (!context) fatal(fmt::format("unable to create thread with 8MiB stack: {}", context.error()));
  if (!*context)
    fatal(fmt::format("the generated application context failed during its creation: {}", context->error().display()));

  auto app = builder.build(std::move(**context));
  if (!app) fatal(fmt::format("error while building the kestrin application: {}", app.error()));

  watch_exit_signals(exit_signals, app->handle());
  auto code = app->run(nullptr);
  if (!code) fatal(code.error());
  std::exit(*code);
}

}  // namespace kestrin
