// Idle clients against the service, for bench/idle:
//   nodra-idle memory PORT PID N STATUS_JSON
//       N connections each send one status event, read its reply and stay
//       open; prints the service's resident memory before and after, and
//       what each idle connection costs it.
//   nodra-idle room PORT N keepalive|stalled STATUS_JSON ALARM_XML [CROWD_PORT]
//       N connections stay open, each idle after one status event
//       (keepalive) or having sent half a head (stalled), on CROWD_PORT if
//       given (the metrics listener's, say); then a new status event and a
//       new camera alarm come to PORT, each on a connection of its own;
//       prints how long each took to be answered.
//   nodra-idle heads PORT PID N BYTES
//       N connections each send the first BYTES of a head and nothing more;
//       prints the service's resident memory before, at its peak, and once
//       they have closed.
//   nodra-idle periodic PORT N PERIOD_MS SECONDS STATUS_JSON
//       N kept-alive connections, each sending a status event every
//       PERIOD_MS (their starts spread over the period) for SECONDS, as
//       terminals that report now and then do; prints the events answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "http_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using nodra::bench::message_complete;
using nodra::bench::slurp;

std::string post(const std::string& target, const std::string& type, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: bench\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one reply on each of `fds` within `limit`; for each, the seconds it
// took from `start`, or a negative number when none came whole in time.
std::vector<double> await_replies(const std::vector<int>& fds, Clock::time_point start, std::chrono::seconds limit) {
    std::vector<double> took(fds.size(), -1);
    std::vector<std::string> data(fds.size());
    std::vector<bool> waiting(fds.size(), true);
    const auto deadline = Clock::now() + limit;
    for (size_t left = fds.size(); left > 0 && Clock::now() < deadline;) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!waiting[i]) continue;
            polled.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            const size_t i = which[k];
            char buf[4096];
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n > 0) data[i].append(buf, static_cast<size_t>(n));
            if (n > 0 && message_complete(data[i])) {
                took[i] = std::chrono::duration<double>(Clock::now() - start).count();
            } else if (n > 0) {
                continue;
            }
            waiting[i] = false;  // answered, or ended without a whole reply
            --left;
        }
    }
    return took;
}

// Opens `n` connections, each sending `request`; with `read_reply`, each
// reply is read before the next connection opens, until one does not come
// within a second (the service no longer accepts).
std::vector<int> open_clients(unsigned short port, size_t n, const std::string& request, bool read_reply) {
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
        const int fd = connect_to(port);
        if (fd < 0 || !send_all(fd, request)) {
            std::cerr << "connection " << i << " failed\n";
            break;
        }
        fds.push_back(fd);
        if (read_reply && await_replies({fd}, Clock::now(), std::chrono::seconds(1))[0] < 0) {
            std::cerr << "no reply on connection " << i << " within 1 s\n";
            read_reply = false;
        }
    }
    return fds;
}

// The process's resident memory now ("VmRSS:"), or at its peak ("VmHWM:").
long resident_kib(const std::string& pid, const std::string& which = "VmRSS:") {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(which)) return std::stol(line.substr(which.size()));
    }
    return -1;
}

int memory(unsigned short port, const std::string& pid, size_t n, const std::string& status) {
    // One exchange first, so that what the first connection sets up once is
    // not counted.
    for (int fd : open_clients(port, 1, status, true)) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = resident_kib(pid);
    const std::vector<int> fds = open_clients(port, n, status, true);
    // The service gives back an idle connection's buffers and coroutine
    // within a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = resident_kib(pid);
    std::printf("%zu idle connections: resident %ld KiB before, %ld KiB after, %.0f bytes each\n", fds.size(), before,
                after, (after - before) * 1024.0 / static_cast<double>(fds.size()));
    for (int fd : fds) ::close(fd);
    return fds.size() == n ? 0 : 1;
}

int room(unsigned short port, size_t n, const std::string& mode, const std::string& status, const std::string& alarm,
         unsigned short crowd_port) {
    const std::vector<int> idle = mode == "keepalive"
                                      ? open_clients(crowd_port, n, status, true)
                                      : open_clients(crowd_port, n, status.substr(0, status.find("\r\n") + 2), false);
    std::printf("%zu connections open (%s)\n", idle.size(), mode.c_str());
    const auto start = Clock::now();
    const std::vector<int> fresh = {connect_to(port), connect_to(port)};
    if (fresh[0] < 0 || fresh[1] < 0 || !send_all(fresh[0], status) || !send_all(fresh[1], alarm)) {
        std::cerr << "the new connections failed\n";
        return 1;
    }
    const auto took = await_replies(fresh, start, std::chrono::seconds(120));
    const char* names[] = {"status event", "camera alarm"};
    for (size_t i = 0; i < 2; ++i) {
        if (took[i] < 0) std::printf("%s: not answered within 120 s\n", names[i]);
        else std::printf("%s: answered after %.3f s\n", names[i], took[i]);
    }
    for (int fd : idle) ::close(fd);
    return took[0] >= 0 && took[1] >= 0 ? 0 : 1;
}

int heads(unsigned short port, const std::string& pid, size_t n, size_t bytes) {
    const long idle = resident_kib(pid);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: bench\r\nX-Long: " + std::string(bytes, 'h');
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        fds.push_back(fd);
        send_all(fd, head);  // fails where the service has refused the head and closed
    }
    // What the service has received it takes at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long peak = resident_kib(pid, "VmHWM:");
    for (int fd : fds) ::close(fd);
    // It gives the memory back at its next sweep, within a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = resident_kib(pid);
    std::printf("%zu unfinished heads of %zu bytes: resident %.1f MB idle, %.1f MB at the peak, %.1f MB once they "
                "closed\n",
                fds.size(), bytes, idle / 1000.0 * 1.024, peak / 1000.0 * 1.024, after / 1000.0 * 1.024);
    return fds.size() == n ? 0 : 1;
}

// `n` connections, each sending `status` every `period_ms` for `seconds`.
int periodic(unsigned short port, size_t n, int period_ms, int seconds, const std::string& status) {
    const std::vector<int> fds = open_clients(port, n, status, true);
    if (fds.size() != n) return 1;
    const auto period = std::chrono::milliseconds(period_ms);
    const auto start = Clock::now();
    std::vector<Clock::time_point> next(n);
    for (size_t i = 0; i < n; ++i) next[i] = start + period * static_cast<long>(i) / static_cast<long>(n);
    std::vector<std::string> replies(n);
    std::vector<bool> waiting(n, false);
    size_t answered = 0, failed = 0;
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto now = Clock::now();
        auto soonest = end;
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < n; ++i) {
            if (!waiting[i] && next[i] <= now) {
                if (!send_all(fds[i], status)) return 1;
                waiting[i] = true;
                next[i] += period;
            }
            if (waiting[i]) {
                polled.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            } else {
                soonest = std::min(soonest, next[i]);
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long>(wait, 0, 10))) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            const size_t i = which[k];
            char buf[4096];
            const ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
            if (got <= 0) {
                ++failed;
                waiting[i] = false;
                next[i] = end;  // this connection is over
                continue;
            }
            replies[i].append(buf, static_cast<size_t>(got));
            if (message_complete(replies[i])) {
                ++answered;
                replies[i].clear();
                waiting[i] = false;
            }
        }
    }
    std::printf("%zu connections, an event every %d ms each: %zu answered, %zu connections ended\n", n, period_ms,
                answered, failed);
    for (int fd : fds) ::close(fd);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Every connection takes a descriptor on this side too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory" && argc == 6) {
        return memory(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], std::stoul(argv[4]),
                      post("/api/v1/events/status", "application/json", slurp(argv[5])));
    }
    if (mode == "room" && (argc == 7 || argc == 8)) {
        const auto port = static_cast<unsigned short>(std::stoi(argv[2]));
        return room(port, std::stoul(argv[3]), argv[4], post("/api/v1/events/status", "application/json", slurp(argv[5])),
                    post("/SendAlarmData", "application/xml", slurp(argv[6])),
                    argc == 8 ? static_cast<unsigned short>(std::stoi(argv[7])) : port);
    }
    if (mode == "heads" && argc == 6) {
        return heads(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], std::stoul(argv[4]),
                     std::stoul(argv[5]));
    }
    if (mode == "periodic" && argc == 7) {
        return periodic(static_cast<unsigned short>(std::stoi(argv[2])), std::stoul(argv[3]), std::stoi(argv[4]),
                        std::stoi(argv[5]), post("/api/v1/events/status", "application/json", slurp(argv[6])));
    }
    std::cerr << "usage: nodra-idle memory PORT PID N STATUS_JSON | room PORT N keepalive|stalled STATUS_JSON ALARM_XML [CROWD_PORT]"
                 " | heads PORT PID N BYTES | periodic PORT N PERIOD_MS SECONDS STATUS_JSON\n";
    return 2;
}
