#include <cstdlib>
#include <string>

#include "camera/capture.h"
#include "camera/plate_receiver.h"
#include "command_line.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "routes.h"
#include "schema/registry.h"

namespace {
const std::string httpHost = "0.0.0.0";
const std::string httpPort = "46849";
}  // namespace

int main(int argc, char** argv) {
    if (const auto exit_status = nodra::answer_command_line(argc, argv)) return *exit_status;
    nodra::schema::register_schemas();
    if (const char* receiver = std::getenv("PLATE_RECEIVER_HOST")) {
        if (auto err = nodra::camera::configure_plate_receiver(receiver)) nodra::log::fatal().err("error", &*err).msg("");
    }

    // Opened before the first connection is accepted: a capture then never
    // needs a descriptor, however many connections hold theirs.
    const nodra::MaybeError capture_file = nodra::camera::open_capture_file();
    const auto report_capture_file = [&] {
        if (capture_file) nodra::log::error().err("error", &*capture_file).msg("cannot open the capture file");
    };

    const std::string httpConn = httpHost + ":" + httpPort;
    return nodra::Main({[&](const std::shared_ptr<nodra::Context>& group) {
        return nodra::httpServe(group, httpConn, nodra::NewRouter, report_capture_file);
    }});
}
