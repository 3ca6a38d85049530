#include <chrono>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "camera/capture.h"
#include "camera/http_post.h"
#include "camera/plate_outbox.h"
#include "camera/plate_receiver.h"
#include "command_line.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "metrics_listener.h"
#include "routes.h"
#include "schema/registry.h"

namespace {
const std::string httpHost = "0.0.0.0";
const std::string httpPort = "46849";
// Beside cam.cml, in the working directory.
const std::string kPlateOutboxPath = "plates.db";
}  // namespace

int main(int argc, char** argv) {
    nodra::PrepareProcess();
    if (const auto exit_status = nodra::answer_command_line(argc, argv)) return *exit_status;
    nodra::schema::register_schemas();
    if (const char* receiver = std::getenv("PLATE_RECEIVER_HOST")) {
        if (auto err = nodra::camera::configure_plate_receiver(receiver)) nodra::log::fatal().err("error", &*err).msg("");
    }
    // Unset or empty: no metrics listener.
    std::string metrics_address;
    if (const char* metrics_listen = std::getenv("METRICS_LISTEN"); metrics_listen != nullptr && *metrics_listen != '\0') {
        auto parsed = nodra::parse_metrics_listen(metrics_listen);
        if (const auto* err = std::get_if<nodra::Error>(&parsed)) nodra::log::fatal().err("error", err).msg("");
        metrics_address = std::get<std::string>(std::move(parsed));
    }
    const char* retry_for = std::getenv("PLATE_RETRY_FOR");
    const auto retry_window = nodra::camera::parse_retry_window(retry_for != nullptr ? retry_for : "");
    if (const auto* err = std::get_if<nodra::Error>(&retry_window)) nodra::log::fatal().err("error", err).msg("");
    const auto window = std::get<std::chrono::seconds>(retry_window);
    // A broken outbox never keeps the service from serving: plates then get one attempt each.
    const nodra::MaybeError outbox =
        window.count() > 0 ? nodra::camera::plate_outbox().open(kPlateOutboxPath, window) : std::nullopt;

    // Opened before the first connection is accepted: a capture then never
    // needs a descriptor, however many connections hold theirs.
    const nodra::MaybeError capture_file = nodra::camera::open_capture_file();
    // Once serving: what could not be done before, and the plates an earlier run left waiting.
    const auto on_listening = [&] {
        if (capture_file) nodra::log::error().err("error", &*capture_file).msg("cannot open the capture file");
        if (outbox) nodra::log::error().err("error", &*outbox).msg("Plate outbox unavailable, plates get one attempt each");
        if (nodra::camera::plate_outbox().on()) nodra::camera::plate_outbox().start_retrying();
    };

    const std::string httpConn = httpHost + ":" + httpPort;
    std::vector<nodra::ServerTask> servers = {[&](const std::shared_ptr<nodra::Context>& group) {
        nodra::MaybeError served = nodra::httpServe(group, httpConn, nodra::NewRouter, on_listening);
        // Drained: no camera's request is under way any more. What still waits stays for the next run.
        nodra::camera::plate_outbox().close();
        nodra::camera::stop_posting();
        return served;
    }};
    if (!metrics_address.empty()) {
        servers.push_back([&](const std::shared_ptr<nodra::Context>& group) {
            return nodra::sideServe(group, "metrics", metrics_address, nodra::MetricsHandler(),
                                    nodra::MetricsClientLimits());
        });
    }
    return nodra::Main(std::move(servers));
}
