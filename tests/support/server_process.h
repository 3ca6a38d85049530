#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nodra::testing {

// The port the service always listens on.
constexpr unsigned short kServicePort = 46849;

// Starts the built service binary (path in the environment variable
// NODRA_SERVER) in a fresh working directory, with standard output and
// standard error going to files there, and waits until it listens.
class ServerProcess {
public:
    struct Options {
        std::map<std::string, std::string> env = {};  // added to the test's environment
        bool wait_until_listening = true;
        // The service's open-files limit (soft, hard), when not the test's own.
        std::optional<std::pair<rlim_t, rlim_t>> open_files = std::nullopt;
        // Runs in the working directory before the service starts.
        std::function<void(const std::string& workdir)> prepare = nullptr;
        // A listening socket of the test's, passed to the service as a
        // service manager passes one: at descriptor 3, with LISTEN_FDS and
        // LISTEN_PID set.
        std::optional<int> listener = std::nullopt;
        // The service's standard output: a descriptor of the test's, or -1
        // to start it with descriptor 1 closed; stdout.txt when not given.
        std::optional<int> stdout_fd = std::nullopt;
    };
    ServerProcess();
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& workdir() const { return workdir_; }
    pid_t pid() const { return pid_; }
    // How many descriptors the service has open now.
    size_t open_descriptors() const;
    std::string stderr_text() const;
    std::string stdout_text() const;
    std::vector<std::string> stderr_lines() const;

    // Waits until standard error holds `needle` (true) or the time is up.
    bool wait_for_stderr(const std::string& needle,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits for the process to end and returns its exit status (-1 if it was
    // killed by a signal or the time ran out).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the process to end and returns its wait status, as waitpid
    // gives it; none when the time ran out.
    std::optional<int> wait_status(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::string workdir_;
    pid_t pid_ = -1;
};

std::string read_file(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

}  // namespace nodra::testing
