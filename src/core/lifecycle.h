#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/server.h"

namespace nodra {

// A member of the server group: serves until the group context is
// cancelled or it fails, and reports how it ended.
using ServerTask = std::function<MaybeError(const std::shared_ptr<Context>& group)>;

// Runs every task on its own thread and waits for all of their results. A
// server-closed result is logged at info; any other error is remembered, the
// last one winning. Every result cancels the group. Returns "could not run
// servers: %w" around the remembered error.
MaybeError Run(const std::shared_ptr<Context>& ctx, std::vector<ServerTask> tasks);

// The HTTP server object for `address`, handing every request to the router
// that `new_router` builds.
std::unique_ptr<http::Server> httpServer(const std::string& address, const std::function<http::Handler()>& new_router);

// Builds the server, opens its listener (or takes over the one the service
// manager passed), tells the service manager it is ready, shuts it down gracefully once the
// group context is cancelled, and serves. `on_listening`, when given, runs
// once the listener is open and its record written, before serving.
MaybeError httpServe(const std::shared_ptr<Context>& group, const std::string& address,
                     const std::function<http::Handler()>& new_router,
                     const std::function<void()>& on_listening = {});

// A listener beside the main one, for the operator rather than the clients:
// opens its own socket at `address` (never the service manager's), writes
// "listen <kind> on <address>", and serves `handler` until the group context
// is cancelled, waiting for its clients as `limits` say. Errors name `kind`
// where httpServe's say "http".
MaybeError sideServe(const std::shared_ptr<Context>& group, const std::string& kind, const std::string& address,
                     http::Handler handler, http::ClientLimits limits);

// Readies the process before anything else: standard descriptors found
// closed are opened on /dev/null, SIGPIPE is ignored, and the stop signals
// are blocked for Main's watcher. Call first in main, before any thread starts.
void PrepareProcess();

// The process entry: raises the soft open-files limit to the hard one, then
// runs the group of `tasks`, pinging the service manager's watchdog while
// every event loop turns (see watchdog::Pinger); a failure is written as a
// fatal record, which ends the process with status 255. The first SIGTERM, SIGINT or SIGHUP
// cancels the group, so that its servers drain, for 15 seconds at most; the
// process then ends by that signal (see StopSignals). Returns 0 otherwise.
int Main(std::vector<ServerTask> tasks);

}  // namespace nodra
