#include "glyphon/extraction_service.hpp"

#include <cmath>

#include "glyphon/system_log.hpp"
#include "support/utf8.hpp"

namespace glyphon {

namespace {

constexpr syslog::Logger logger("Service");

// The loop sleeps at least this long, so an interval of 0 (or less) does not
// turn it into a busy loop, and at most a day.
constexpr double kMinimumSleep = 0.1;
constexpr double kMaximumSleep = 86400;

std::string or_nil(const std::optional<std::string>& value) { return value.value_or("nil"); }

}  // namespace

OCRExtractionService::OCRExtractionService(Config config, Components components)
    : components_(std::move(components)),
      config_(config),
      monitor_(components_.monitor, components_.server, components_.input, components_.loop, components_.clocks),
      engine_(ScreenCaptureEngine::Config{config.captureMode, 1.0, 8}, components_.server),
      ocr_(OCREngine::Config{}, components_.recognizer),
      content_(ContentProcessor::Config{}, components_.contentClock),
      privacy_(),
      ingestion_(components_.ingestion) {
  // Each trigger queues one capture; they run one after another.
  monitor_.setOnShouldCapture([this](const CaptureContext& context) { trigger(context); });
  // Blocked windows are filled in every display image before hashing.
  engine_.setBlockedWindows([this](const platform::WindowRecord& w) {
    std::optional<std::string> id;
    if (!w.app_id.empty()) id = w.app_id;
    std::optional<std::string> title;
    if (!w.title.empty()) title = w.title;
    return privacy_.shouldBlockCapture(id, title);
  });
}

OCRExtractionService::~OCRExtractionService() {
  stop();
  monitor_.setOnShouldCapture({});
}

void OCRExtractionService::report(const ServiceStatus& status) {
  if (onStatusUpdate) onStatusUpdate(status);
}

OCRExtractionService::Config OCRExtractionService::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void OCRExtractionService::updateConfig(Config config) {
  {
    std::lock_guard lock(config_mutex_);
    config_ = config;
  }
  logger.info("Configuration updated");
}

void OCRExtractionService::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) {
    logger.error("Service already running");
    return;
  }
  if (!engine_.hasScreenCapturePermission()) {
    logger.error("Screen capture permission not granted");
    engine_.requestPermission();
    report(ServiceStatus{ServiceStatus::Kind::permissionRequired, {}});
    return;
  }
  if (!ingestion_.isServiceAvailable()) logger.error("Ingestion service not available at socket path");
  running_ = true;
  logger.info("OCR Extraction Service started");
  monitor_.start();
  delivery_stop_ = std::stop_source();
  logger.info("Starting capture loop with interval: {:f}s", config().baseCaptureInterval);
  trigger_thread_ = std::jthread([this](std::stop_token stop) { triggerWorker(stop); });
  loop_thread_ = std::jthread([this](std::stop_token stop) { captureLoop(stop); });
  // Power and thermal state have no notification here: they are read every
  // ten seconds on the main loop, and a change is reported as one.
  last_battery_ = components_.power.onBattery();
  last_thermal_ = components_.power.thermalThrottled();
  if (components_.loop != nullptr)
    power_timer_ = components_.loop->every(std::chrono::duration<double>(10.0), [this] {
      const bool battery = components_.power.onBattery();
      const bool thermal = components_.power.thermalThrottled();
      if (battery != last_battery_ || thermal != last_thermal_) {
        last_battery_ = battery;
        last_thermal_ = thermal;
        handlePowerStateChange();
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
  logger.info("OCR Extraction Service stopped");
  report(ServiceStatus{ServiceStatus::Kind::stopped, {}});
}

void OCRExtractionService::pause() {
  {
    std::lock_guard lock(config_mutex_);
    config_.enabled = false;
  }
  logger.info("OCR capture paused");
  report(ServiceStatus{ServiceStatus::Kind::paused, {}});
}

void OCRExtractionService::resume() {
  {
    std::lock_guard lock(config_mutex_);
    config_.enabled = true;
  }
  logger.info("OCR capture resumed");
  report(ServiceStatus{ServiceStatus::Kind::running, {}});
}

double OCRExtractionService::calculateCaptureInterval() const {
  const Config c = config();
  double interval = c.baseCaptureInterval;
  if (c.throttleOnBattery && components_.power.onBattery()) {
    interval *= c.batteryThrottleMultiplier;
    logger.debug("On battery, interval: {:f}s", interval);
  }
  if (c.thermalThrottleEnabled && components_.power.thermalThrottled()) {
    interval *= 2;
    logger.debug("Thermal throttled, interval: {:f}s", interval);
  }
  return interval;
}

void OCRExtractionService::handlePowerStateChange() {
  logger.info("Power state changed, capture interval: {:f}s", calculateCaptureInterval());
}

ServiceStatistics OCRExtractionService::getStatistics() const {
  ServiceStatistics s;
  s.captureCount = captureCount_;
  s.successCount = successCount_;
  s.skipCount = skipCount_;
  s.isRunning = running_;
  s.isEnabled = config().enabled;
  s.currentInterval = calculateCaptureInterval();
  s.isOnBattery = components_.power.onBattery();
  s.isThermalThrottled = components_.power.thermalThrottled();
  return s;
}

void OCRExtractionService::captureLoop(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  while (running_ && !stop.stop_requested()) {
    double interval = calculateCaptureInterval();
    if (!std::isfinite(interval) || interval < kMinimumSleep) interval = std::isnan(interval) ? 10.0 : kMinimumSleep;
    interval = std::min(interval, kMaximumSleep);
    {
      std::unique_lock lock(sleep_mutex);
      sleeper.wait_for(lock, stop, std::chrono::duration<double>(interval), [] { return false; });
    }
    if (running_ && config().enabled) {
      const CaptureContext context = monitor_.getCaptureContext();
      const bool decision = monitor_.shouldCapture();
      logger.info("Capture check - App: {}, Idle: {:.1f}s, ShouldCapture: {}, PendingSwitch: {}",
                  or_nil(context.applicationName), context.idleTime, decision, monitor_.hasPendingAppSwitch());
      if (decision) performCapture(context);
    } else {
      logger.debug("Capture loop: service disabled, skipping");
    }
  }
  logger.info("Capture loop ended");
}

void OCRExtractionService::trigger(const CaptureContext& context) {
  {
    std::lock_guard lock(trigger_mutex_);
    triggers_.push_back(context);
  }
  trigger_cv_.notify_one();
}

void OCRExtractionService::triggerWorker(std::stop_token stop) {
  for (;;) {
    CaptureContext context;
    {
      std::unique_lock lock(trigger_mutex_);
      if (!trigger_cv_.wait(lock, stop, [&] { return !triggers_.empty(); })) return;
      context = std::move(triggers_.front());
      triggers_.pop_front();
    }
    performCapture(context);
  }
}

void OCRExtractionService::performCapture(const CaptureContext& context) {
  std::lock_guard serial(capture_mutex_);
  if (!running_ || !config().enabled) return;
  const std::int64_t number = ++captureCount_;
  const auto started = std::chrono::steady_clock::now();
  // The window title is kept out of the persistent log.
  logger.info("Capture context - App: {}, BundleID: {}", or_nil(context.applicationName),
              or_nil(context.applicationBundleID));
  logger.debug("Capture context - Window: {}", or_nil(context.windowTitle));
  if (privacy_.shouldBlockCapture(context.applicationBundleID, context.windowTitle)) {
    logger.debug("Capture blocked for privacy: {}", context.applicationName.value_or("unknown"));
    ++skipCount_;
    return;
  }
  logger.debug("Starting capture #{} for: {}", number, context.applicationName.value_or("unknown"));
  auto changed = engine_.captureIfChanged();
  if (changed.empty()) {
    logger.debug("No screen changes detected, skipping OCR");
    ++skipCount_;
    return;
  }
  logger.info("Captured {} screen(s)", changed.size());
  auto results = ocr_.extractTextBatch(changed);
  for (auto& result : results) {
    result.text = privacy_.redactSensitiveContent(result.text);
    auto payload = content_.process(result, context);
    if (!payload) continue;
    logger.info("Extracted {} chars from {}", character_count(payload->content), payload->source);
    if (onPayloadReady) onPayloadReady(*payload);
    sendToIngestion(*payload, delivery_stop_.get_token());
  }
  monitor_.markCaptureCompleted();
  ++successCount_;
  logger.debug("Capture pipeline completed in {:.2f}s",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void OCRExtractionService::sendToIngestion(const CapturePayload& payload, std::stop_token stop) {
  if (!ingestion_.isServiceAvailable()) {
    logger.error("Ingestion service unavailable, payload not sent");
    return;
  }
  auto reply = ingestion_.send(payload, stop);
  if (reply) {
    logger.info("Ingested: {} - {}", reply->action, reply->tessel_doc_id.value_or("unknown"));
  } else {
    logger.error("Ingestion failed: {}", reply.error().errorDescription());
  }
}

}  // namespace glyphon
