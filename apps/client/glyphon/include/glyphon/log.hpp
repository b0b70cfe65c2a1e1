#pragma once
// The recognizer's log: records go to the system log only, never to a
// standard stream. Each is one datagram in the BSD syslog format on the
// local log socket (/dev/log, or the path in GLYPHON_SYSLOG_SOCKET), tagged
// with the subsystem "com.kestrin.ocr" and the component's category:
//
//   <14>Dec 16 10:57:00 glyphon[4242]: [com.kestrin.ocr:Main] Glyphon starting...
//
// Debug records are kept only when KESTRIN_LOG asks for debug (or trace);
// info and error records always go. A log that cannot be reached drops the
// record: logging never blocks and never fails the caller.

#include "support/log.hpp"

namespace glyphon {

inline constexpr support::log::SystemLog kSystemLog{"glyphon", "GLYPHON_SYSLOG_SOCKET"};

namespace channel {

using support::log::Channel;
using support::log::Stream;

inline constexpr Channel program{"[com.kestrin.ocr:Main]", Stream::system, false, &kSystemLog};
inline constexpr Channel service{"[com.kestrin.ocr:Service]", Stream::system, false, &kSystemLog};
inline constexpr Channel activity_monitor{"[com.kestrin.ocr:ActivityMonitor]", Stream::system, false, &kSystemLog};
inline constexpr Channel content_processor{"[com.kestrin.ocr:ContentProcessor]", Stream::system, false, &kSystemLog};
inline constexpr Channel ingestion_client{"[com.kestrin.ocr:IngestionClient]", Stream::system, false, &kSystemLog};
inline constexpr Channel ocr_engine{"[com.kestrin.ocr:OCREngine]", Stream::system, false, &kSystemLog};
inline constexpr Channel privacy_filter{"[com.kestrin.ocr:PrivacyFilter]", Stream::system, false, &kSystemLog};
inline constexpr Channel screen_capture{"[com.kestrin.ocr:ScreenCapture]", Stream::system, false, &kSystemLog};

}  // namespace channel
}  // namespace glyphon
