#pragma once
// The main program's log channels: one bracketed prefix per component, on
// standard output unless said otherwise (the store's own channels are in
// `store/log.hpp`).

#include "support/log.hpp"

namespace kestrin::channel {

using support::log::Channel;
using support::log::Stream;

inline constexpr Channel startup{"[startup]", Stream::out};
inline constexpr Channel shutdown{"[shutdown]", Stream::out};
inline constexpr Channel ingestion{"[ingestion]", Stream::out};
inline constexpr Channel tessel_sidecar{"[tessel-sidecar]", Stream::out};
// The retrieval service's lines copied from its two streams.
inline constexpr Channel tessel_sidecar_out{"[tessel-sidecar-out]", Stream::out};
inline constexpr Channel tessel_sidecar_err{"[tessel-sidecar-err]", Stream::out};
inline constexpr Channel conduro{"[conduro]", Stream::out};
// The capture router's lines copied from its standard error.
inline constexpr Channel router{"[router]", Stream::out};
inline constexpr Channel tessel_retrieval{"[tessel-retrieval]", Stream::out};
inline constexpr Channel streamer{"[streamer]", Stream::out};
inline constexpr Channel streamer_attachments{"[streamer:attachments]", Stream::out};
inline constexpr Channel streamer_upload{"[streamer:upload]", Stream::out};
// The stream's failures that are only reported, never returned.
inline constexpr Channel streamer_err{"[streamer]", Stream::err};
inline constexpr Channel streamer_attachments_err{"[streamer:attachments]", Stream::err};
inline constexpr Channel dcm{"[DCM]", Stream::out};
inline constexpr Channel dcm_debug{"[DCM-DEBUG]", Stream::out, true};
inline constexpr Channel widget_collapse{"[widget-collapse]", Stream::out};
inline constexpr Channel hotkey{"[hotkey]", Stream::out};
inline constexpr Channel apps_discovery{"[apps-discovery]", Stream::out};
inline constexpr Channel focus{"[focus]", Stream::out};
inline constexpr Channel updater{"[updater]", Stream::out};
inline constexpr Channel single_instance{"[single-instance]", Stream::out};
inline constexpr Channel list_memories{"[list_memories]", Stream::out};

}  // namespace kestrin::channel
