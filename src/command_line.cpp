/*
 * Decides from the arguments alone whether the process goes on to serve or ends, and with which
 * status. Answers to a request go to standard output with status 0, and a refusal goes to standard
 * error with status 2, so a script reading the output never takes a refusal for an answer.
 */
#include "command_line.h"

#include <unistd.h>

#include <string_view>

#include "core/log.h"

namespace nodra {
namespace {

// The macro has to expand to a string literal, as the three pieces are joined at compile time.
constexpr std::string_view kVersion = "nodra-server " NODRA_SERVER_VERSION "\n";

constexpr std::string_view kUsage = "usage: nodra-server [--version | --help]\n";

// Nothing ties this text to the code it describes: a changed port, setting or exit status has to
// be changed here by hand as well.
constexpr std::string_view kHelp =
    "Server for access-control terminals and licence-plate cameras.\n"
    "\n"
    "Listens for plain HTTP/1.1 on TCP port 46849 on all local addresses (or on\n"
    "the socket systemd passes). Terminals post status and access events to\n"
    "/api/v1/events/status and /api/v1/events/access; every other request is a\n"
    "camera's: its body is written to cam.cml in the working directory, and the\n"
    "plate read of an alarm posted to /SendAlarmData is forwarded to the plate\n"
    "receiver's /new-plate. Records go to standard error, one JSON object a line;\n"
    "each alarm's time and plate event to standard output.\n"
    "\n"
    "Settings, from the environment:\n"
    "  PLATE_RECEIVER_HOST  the plate receiver, host[:port]; localhost:80 when unset\n"
    "  PLATE_RETRY_FOR      how long an undelivered plate is retried (90s, 15m, 24h),\n"
    "                       kept meanwhile in plates.db beside cam.cml; one attempt\n"
    "                       when unset\n"
    "  METRICS_LISTEN       ip:port of a listener serving GET /metrics in the\n"
    "                       Prometheus text format ([::1]:9464 for IPv6); none\n"
    "                       when unset\n"
    "\n"
    "SIGTERM, SIGINT or SIGHUP stops it after the requests in progress (15 s at\n"
    "most); a second one at once. Exit status 255 after a fatal record.\n"
    "\n"
    "Options:\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n";

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
    // An argc of 0 is possible too, and argv[1] may be read only past this check.
    if (argc <= 1) return std::nullopt;
    const std::string_view first = argv[1];
    // The option must stand alone: "--version" gives status 0, while "--version x" has an argc of
    // 3, passes both tests and is refused below with "--version" as the argument named.
    if (argc == 2 && first == "--version") {
        log::write_all(STDOUT_FILENO, kVersion);
        return 0;
    }
    if (argc == 2 && first == "--help") {
        log::write_all(STDOUT_FILENO, std::string(kUsage) + "\n" + std::string(kHelp));
        return 0;
    }
    log::write_all(STDERR_FILENO, std::string("nodra-server: unexpected argument \"") + argv[1] + "\"\n" +
                                      std::string(kUsage) + "Try 'nodra-server --help' for more.\n");
    return 2;
}

}  // namespace nodra
