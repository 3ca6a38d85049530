#include "server_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nodra::testing {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

namespace {

// The test's environment with `extra` set over it, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!extra.contains(std::string(text.substr(0, text.find('='))))) out.emplace_back(text);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> argument_list(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// What became of a process that never said it listens, for the failure;
// the process is left to be reaped.
std::string fate_of(pid_t pid) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
        return ended.si_code == CLD_EXITED ? "exited with status " + std::to_string(ended.si_status)
                                           : "ended by signal " + std::to_string(ended.si_status);
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    return "still running " + std::filesystem::read_symlink(proc + "/exe", ignored).string() +
           ", waiting in " + read_file(proc + "/wchan") + "; stat: " + read_file(proc + "/stat");
}

}  // namespace

// The service is started with posix_spawn rather than fork: a test that has
// threads of its own (a fake receiver, say) cannot safely run library code in
// a forked child before exec, least of all under a sanitizer, whose runtime
// may hold a lock another thread took when the fork came.
ServerProcess::ServerProcess(Options options) {
    const char* binary = std::getenv("NODRA_SERVER");
    if (binary == nullptr) throw std::runtime_error("NODRA_SERVER is not set");
    char tmpl[] = "/tmp/nodra-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    workdir_ = tmpl;
    if (options.prepare) options.prepare(workdir_);

    // A passed listener names the process it is meant for, which only that
    // process knows before exec: a shell sets LISTEN_PID to its own process
    // id and then runs the rest in its place, as the service manager does
    // after fork. A limit of open files of its own is set by prlimit(1),
    // which then runs the service in its place too.
    std::vector<std::string> arguments;
    if (options.listener) {
        arguments = {"sh", "-c", "LISTEN_PID=$$ exec \"$@\"", "sh"};
        options.env["LISTEN_FDS"] = "1";
    }
    if (options.open_files) {
        arguments.insert(arguments.end(), {"prlimit",
                                           "--nofile=" + std::to_string(options.open_files->first) + ":" +
                                               std::to_string(options.open_files->second),
                                           "--"});
    }
    arguments.push_back(binary);
    std::vector<std::string> environment = environment_with(options.env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workdir_.c_str());
    if (!options.stdout_fd) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (*options.stdout_fd < 0) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, *options.stdout_fd, STDOUT_FILENO);
    }
    // dup2 onto the same number clears close-on-exec too.
    if (options.listener) posix_spawn_file_actions_adddup2(&actions, *options.listener, 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawnp(&pid_, arguments.front().c_str(), &actions, nullptr,
                                     argument_list(arguments).data(), argument_list(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(spawned));
    }
    if (options.wait_until_listening && !wait_for_stderr("\"listen http on ")) {
        // A constructor that throws leaves no destructor to clean up after it.
        const std::string failure = "service did not start (" + fate_of(pid_) + "): " + stderr_text();
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::filesystem::remove_all(workdir_);
        throw std::runtime_error(failure);
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + workdir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

size_t ServerProcess::open_descriptors() const {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

std::string ServerProcess::stderr_text() const { return read_file(workdir_ + "/stderr.txt"); }
std::string ServerProcess::stdout_text() const { return read_file(workdir_ + "/stdout.txt"); }
std::vector<std::string> ServerProcess::stderr_lines() const { return split_lines(stderr_text()); }

bool ServerProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stderr_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    const std::optional<int> status = wait_status(limit);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> ServerProcess::wait_status(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace nodra::testing
