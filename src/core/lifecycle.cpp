#include "core/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <variant>

#include "core/log.h"
#include "core/service_manager.h"
#include "core/stop_signals.h"
#include "core/watchdog.h"

namespace nodra {

MaybeError Run(const std::shared_ptr<Context>& ctx, std::vector<ServerTask> tasks) {
    BoundedQueue<MaybeError> results(tasks.size());
    auto group = Context::with_cancel(ctx);
    std::vector<std::jthread> running;  // each ends once it has put its result
    for (auto& task : tasks) {
        running.emplace_back([&results, group, task = std::move(task)] { results.put(task(group)); });
    }
    MaybeError last;
    for (size_t i = 0; i < results.capacity(); ++i) {
        MaybeError result = results.take();
        if (result && result->is(ServerClosed())) {
            log::info().err("error", &*result).msg("");
        } else if (result) {
            last = std::move(result);
        }
        group->cancel();
    }
    group->cancel();
    if (last) return Error::wrap("could not run servers: %w", *last);
    return std::nullopt;
}

std::unique_ptr<http::Server> httpServer(const std::string& address, const std::function<http::Handler()>& new_router) {
    return std::make_unique<http::Server>(address, new_router());
}

namespace {

// Serves on the socket the service manager passed, when it passed one, so
// that connections wait in its queue while the service restarts; opens its
// own otherwise.
MaybeError open_listener(http::Server& server) {
    auto inherited = service_manager::take_listener();
    if (const auto* err = std::get_if<Error>(&inherited)) return *err;
    if (const int* fd = std::get_if<int>(&inherited)) return server.listen_on(*fd);
    return server.listen();
}

// Shuts the listening `server` down gracefully once the group context is
// cancelled, and serves until then; `kind` names it in the errors.
MaybeError serve_in_group(const std::shared_ptr<Context>& group, const std::shared_ptr<http::Server>& server,
                          const std::string& kind) {
    std::jthread shutdown_waiter([group, server] {
        group->wait();
        server->shutdown();
    });
    MaybeError err = server->serve();
    // A server that ended by itself ends the group, as its result would.
    group->cancel();
    if (!err) return std::nullopt;
    if (err->is(ServerClosed())) return Error::wrap(kind + " server: %w", *err);
    return Error::wrap("fail to start " + kind + " server: %w", *err);
}

void log_listening(const std::string& kind, const std::string& address) {
    log::info().msg({"listen ", kind, " on ", address});
}

}  // namespace

MaybeError httpServe(const std::shared_ptr<Context>& group, const std::string& address,
                     const std::function<http::Handler()>& new_router, const std::function<void()>& on_listening) {
    std::shared_ptr<http::Server> server = httpServer(address, new_router);
    if (auto err = open_listener(*server)) return Error::wrap("fail to create http listener: %w", *err);
    log_listening("http", address);
    if (on_listening) on_listening();
    service_manager::notify("READY=1");
    return serve_in_group(group, server, "http");
}

MaybeError sideServe(const std::shared_ptr<Context>& group, const std::string& kind, const std::string& address,
                     http::Handler handler, http::ClientLimits limits) {
    auto server = std::make_shared<http::Server>(address, std::move(handler), limits);
    if (auto err = server->listen()) return Error::wrap("fail to create " + kind + " listener: %w", *err);
    log_listening(kind, address);
    return serve_in_group(group, server, kind);
}

namespace {

// How long a stop lets the requests in progress finish: a scan's reply takes
// three seconds, an alarm's plate post ten at most.
constexpr auto kDrainLimit = std::chrono::seconds(15);

// Every waiting connection holds a descriptor, and thousands of cameras may
// wait at once: the soft open-files limit, commonly 1,024, is raised to the
// hard limit, as common server runtimes do at start.
void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {  // the kernel's own ceiling then bounds it
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        if (!(nr_open >> wanted) || wanted <= limit.rlim_cur) return;
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const Error err("raise the open files limit: " + errno_text(errno));
        log::start(log::Level::warn).err("error", &err).msg("");
    }
}

// A standard descriptor found closed is opened on /dev/null, so that no
// file opened later (the capture file) can take its number.
void open_closed_standard_descriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

void PrepareProcess() {
    open_closed_standard_descriptors();
    // A write to standard output or error whose reader has gone fails and is
    // dropped; the service serves on.
    signal(SIGPIPE, SIG_IGN);
    StopSignals::block();
}

int Main(std::vector<ServerTask> tasks) {
    raise_open_files_limit();
    auto process = Context::with_cancel(Context::background());
    StopSignals stop_signals(
        [process] {
            service_manager::notify("STOPPING=1");
            process->cancel();
        },
        kDrainLimit);
    MaybeError err;
    {
        // Its thread ends before the process does.
        const watchdog::Pinger pinger;
        err = Run(process, std::move(tasks));
    }
    process->cancel();
    if (err) log::fatal().err("error", &*err).msg("");
    stop_signals.end_by_received_signal();
    return 0;
}

}  // namespace nodra
