/*
 * Takes over a listening socket inherited from systemd, once it has passed the checks, and sends
 * systemd state strings.
 */
#include "core/service_manager.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>

namespace nodra::service_manager {

std::variant<std::monostate, int, Error> take_listener() {
    const int count = sd_listen_fds(1);
    if (count == 0) return std::monostate();
    if (count < 0) return Error("inherited listener: " + errno_text(-count));
    if (count > 1) return Error("inherited listener: " + std::to_string(count) + " sockets passed, one expected");
    const int fd = SD_LISTEN_FDS_START;
    // AF_UNSPEC admits IPv4 and IPv6, the 1 demands a listening socket and port 0 matches any
    // port; a negative result is an error.
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
        return Error("inherited listener: descriptor " + std::to_string(fd) + " is not a listening TCP socket");
    }
    return fd;
}

// Copied because sd_notify needs a null-terminated string, which a string_view does not promise.
void notify(std::string_view state) { sd_notify(0, std::string(state).c_str()); }

}  // namespace nodra::service_manager
