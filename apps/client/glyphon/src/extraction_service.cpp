#include "glyphon/extraction_service.hpp"

#include <cmath>

#include "glyphon/log.hpp"
#include "support/utf8.hpp"

namespace glyphon {

namespace {

namespace log = support::log;

// The loop sleeps at least this long, so an interval of 0 (or less) does not
// turn it into a busy loop, and at most a day.
constexpr double kMinimumSleep = 0.1;
constexpr double kMaximumSleep = 86400;

std::string or_nil(const std::optional<std::string>& value) {
  return value.value_or("nil");
}

}  // namespace

OCRExtractionService::OCRExtractionService(Config config, Components components)
    : components_(std::move(components)),
      config_(config),
      monitor_(components_.monitor, components_.server, components_.input, components_.loop, components_.clocks),
      engine_(ScreenCaptureEngine::Config{config.capture_mode, 1.0, 8}, components_.server),
      ocr_(OCREngine::Config{}, components_.recognizer),
      content_(ContentProcessor::Config{}, components_.content_clock),
      privacy_(),
      ingestion_(components_.ingestion) {
  // Each trigger queues one capture; they run one after another.
  monitor_.set_on_should_capture([this](const CaptureContext& context) { trigger(context); });
  // Blocked windows are filled in every display image before hashing.
  engine_.set_blocked_windows([this](const platform::WindowRecord& w) {
    std::optional<std::string> id;
    if (!w.app_id.empty()) id = w.app_id;
    std::optional<std::string> title;
    if (!w.title.empty()) title = w.title;
    return privacy_.should_block_capture(id, title);
  });
}

OCRExtractionService::~OCRExtractionService() {
  stop();
  monitor_.set_on_should_capture({});
}

void OCRExtractionService::report(const ServiceStatus& status) {
  if (on_status_update) on_status_update(status);
}

OCRExtractionService::Config OCRExtractionService::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void OCRExtractionService::update_config(Config config) {
  {
    std::lock_guard lock(config_mutex_);
    config_ = config;
  }
  log::info(channel::service, "Configuration updated");
}

void OCRExtractionService::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) {
    log::error(channel::service, "Service already running");
    return;
  }
  if (!engine_.has_screen_capture_permission()) {
    log::error(channel::service, "Screen capture permission not granted");
    engine_.request_permission();
    report(ServiceStatus{ServiceStatus::Kind::permission_required, {}});
    return;
  }
  if (!ingestion_.is_service_available())
    log::error(channel::service, "Ingestion service not available at socket path");
  running_ = true;
  log::info(channel::service, "OCR Extraction Service started");
  monitor_.start();
  delivery_stop_ = std::stop_source();
  log::info(channel::service, "Starting capture loop with interval: {:f}s", config().base_capture_interval);
  trigger_thread_ = std::jthread([this](std::stop_token stop) { trigger_worker(stop); });
  loop_thread_ = std::jthread([this](std::stop_token stop) { capture_loop(stop); });
  // Power and thermal state have no notification here: they are read every
  // ten seconds on the main loop, and a change is reported as one.
  last_battery_ = components_.power.on_battery();
  last_thermal_ = components_.power.thermal_throttled();
  if (components_.loop != nullptr)
    power_timer_ = components_.loop->every(std::chrono::duration<double>(10.0), [this] {
      const bool battery = components_.power.on_battery();
      const bool thermal = components_.power.thermal_throttled();
      if (battery != last_battery_ || thermal != last_thermal_) {
        last_battery_ = battery;
        last_thermal_ = thermal;
        handle_power_state_change();
      }
    });
  report(ServiceStatus{ServiceStatus::Kind::running, {}});
}

void OCRExtractionService::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!running_) return;
  running_ = false;
  delivery_stop_.request_stop();
  loop_thread_.request_stop();
  trigger_thread_.request_stop();
  monitor_.stop();
  if (power_timer_ && components_.loop != nullptr) components_.loop->cancel(*power_timer_);
  power_timer_.reset();
  // A capture under way finishes on its own; its thread is waited for here.
  if (loop_thread_.joinable()) loop_thread_.join();
  if (trigger_thread_.joinable()) trigger_thread_.join();
  log::info(channel::service, "OCR Extraction Service stopped");
  report(ServiceStatus{ServiceStatus::Kind::stopped, {}});
}

void OCRExtractionService::pause() {
  {
    std::lock_guard lock(config_mutex_);
    config_.enabled = false;
  }
  log::info(channel::service, "OCR capture paused");
  report(ServiceStatus{ServiceStatus::Kind::paused, {}});
}

void OCRExtractionService::resume() {
  {
    std::lock_guard lock(config_mutex_);
    config_.enabled = true;
  }
  log::info(channel::service, "OCR capture resumed");
  report(ServiceStatus{ServiceStatus::Kind::running, {}});
}

double OCRExtractionService::calculate_capture_interval() const {
  const Config c = config();
  double interval = c.base_capture_interval;
  if (c.throttle_on_battery && components_.power.on_battery()) {
    interval *= c.battery_throttle_multiplier;
    log::debug(channel::service, "On battery, interval: {:f}s", interval);
  }
  if (c.thermal_throttle_enabled && components_.power.thermal_throttled()) {
    interval *= 2;
    log::debug(channel::service, "Thermal throttled, interval: {:f}s", interval);
  }
  return interval;
}

void OCRExtractionService::handle_power_state_change() {
  log::info(channel::service, "Power state changed, capture interval: {:f}s", calculate_capture_interval());
}

ServiceStatistics OCRExtractionService::get_statistics() const {
  ServiceStatistics s;
  s.capture_count = capture_count_;
  s.success_count = success_count_;
  s.skip_count = skip_count_;
  s.is_running = running_;
  s.is_enabled = config().enabled;
  s.current_interval = calculate_capture_interval();
  s.is_on_battery = components_.power.on_battery();
  s.is_thermal_throttled = components_.power.thermal_throttled();
  return s;
}

void OCRExtractionService::capture_loop(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  while (running_ && !stop.stop_requested()) {
    double interval = calculate_capture_interval();
    if (!std::isfinite(interval) || interval < kMinimumSleep) interval = std::isnan(interval) ? 10.0 : kMinimumSleep;
    interval = std::min(interval, kMaximumSleep);
    {
      std::unique_lock lock(sleep_mutex);
      sleeper.wait_for(lock, stop, std::chrono::duration<double>(interval), [] { return false; });
    }
    if (running_ && config().enabled) {
      const CaptureContext context = monitor_.get_capture_context();
      const bool decision = monitor_.should_capture();
      log::info(channel::service, "Capture check - App: {}, Idle: {:.1f}s, ShouldCapture: {}, PendingSwitch: {}",
                or_nil(context.application_name), context.idle_time, decision, monitor_.has_pending_app_switch());
      if (decision) perform_capture(context);
    } else {
      log::debug(channel::service, "Capture loop: service disabled, skipping");
    }
  }
  log::info(channel::service, "Capture loop ended");
}

void OCRExtractionService::trigger(const CaptureContext& context) {
  {
    std::lock_guard lock(trigger_mutex_);
    triggers_.push_back(context);
  }
  trigger_cv_.notify_one();
}

void OCRExtractionService::trigger_worker(std::stop_token stop) {
  for (;;) {
    CaptureContext context;
    {
      std::unique_lock lock(trigger_mutex_);
      if (!trigger_cv_.wait(lock, stop, [&] { return !triggers_.empty(); })) return;
      context = std::move(triggers_.front());
      triggers_.pop_front();
    }
    perform_capture(context);
  }
}

void OCRExtractionService::perform_capture(const CaptureContext& context) {
  std::lock_guard serial(capture_mutex_);
  if (!running_ || !config().enabled) return;
  const std::int64_t number = ++capture_count_;
  const auto started = std::chrono::steady_clock::now();
  // The window title is kept out of the persistent log.
  log::info(channel::service, "Capture context - App: {}, BundleID: {}", or_nil(context.application_name),
            or_nil(context.application_bundle_id));
  log::debug(channel::service, "Capture context - Window: {}", or_nil(context.window_title));
  if (privacy_.should_block_capture(context.application_bundle_id, context.window_title)) {
    log::debug(channel::service, "Capture blocked for privacy: {}", context.application_name.value_or("unknown"));
    ++skip_count_;
    return;
  }
  log::debug(channel::service, "Starting capture #{} for: {}", number, context.application_name.value_or("unknown"));
  auto changed = engine_.capture_if_changed();
  if (changed.empty()) {
    log::debug(channel::service, "No screen changes detected, skipping OCR");
    ++skip_count_;
    return;
  }
  log::info(channel::service, "Captured {} screen(s)", changed.size());
  auto results = ocr_.extract_text_batch(changed);
  for (auto& result : results) {
    result.text = privacy_.redact_sensitive_content(result.text);
    auto payload = content_.process(result, context);
    if (!payload) continue;
    log::info(channel::service, "Extracted {} chars from {}", character_count(payload->content), payload->source);
    if (on_payload_ready) on_payload_ready(*payload);
    send_to_ingestion(*payload, delivery_stop_.get_token());
  }
  monitor_.mark_capture_completed();
  ++success_count_;
  log::debug(channel::service, "Capture pipeline completed in {:.2f}s",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void OCRExtractionService::send_to_ingestion(const CapturePayload& payload, std::stop_token stop) {
  if (!ingestion_.is_service_available()) {
    log::error(channel::service, "Ingestion service unavailable, payload not sent");
    return;
  }
  auto reply = ingestion_.send(payload, stop);
  if (reply) {
    log::info(channel::service, "Ingested: {} - {}", reply->action, reply->tessel_doc_id.value_or("unknown"));
  } else {
    log::error(channel::service, "Ingestion failed: {}", reply.error().error_description());
  }
}

}  // namespace glyphon
