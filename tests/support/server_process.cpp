#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

ServerProcess::ServerProcess(Options options) {
    const char* binary = std::getenv("NODRA_SERVER");
    if (binary == nullptr) throw std::runtime_error("NODRA_SERVER is not set");
    char tmpl[] = "/tmp/nodra-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    workdir_ = tmpl;
    if (options.prepare) options.prepare(workdir_);

    pid_ = fork();
    if (pid_ == 0) {
        if (options.open_files) {
            const rlimit limit{options.open_files->first, options.open_files->second};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
        }
        if (chdir(workdir_.c_str()) != 0) _exit(127);
        int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
        execl(binary, binary, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (options.wait_until_listening && !wait_for_stderr("\"listen http on ")) {
        throw std::runtime_error("service did not start: " + stderr_text());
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
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace nodra::testing
