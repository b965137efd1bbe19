// The point-cloud split checks for pending Python signals at fixed points of
// its work. The core never sees the interpreter: the entry hands it a check
// that runs the pending handlers on the calling thread and reports the
// exception a handler raised as its display text.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace splat::split_point_cloud {

// Returns nothing when every handler ran without raising, or the text that
// shows the exception a handler raised ("KeyboardInterrupt: " for Ctrl-C).
// Called only on the thread that called split_ply.
using SignalCheck = std::function<std::optional<std::string>()>;

}  // namespace splat::split_point_cloud
