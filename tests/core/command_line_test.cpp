// The service's command line: --version and --help answer and end; any other
// argument is refused with the usage, before anything is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace nodra::testing {
namespace {

struct Outcome {
    int exit_status = -1;  // -1: still running after 10 s (then killed) or ended by a signal
    std::string out, err;
};

// Runs the program named by NODRA_SERVER and collects its exit status and both output streams.
// Output goes to files, not pipes, so the child cannot block on a full pipe while the loop below
// only polls for its end. If the spawn fails, exit_status stays -1.
Outcome run_service(const std::vector<std::string>& arguments) {
    // The process id keeps test processes running at the same time out of each other's files;
    // calls within one process reuse the path, so each removes it at the end.
    const std::string dir = std::filesystem::temp_directory_path() / ("nodra-cli-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> texts = {std::getenv("NODRA_SERVER")};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of texts, so texts must not change before the spawn.
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Outcome run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // The killed child still has to be reaped; its status then tells of a signal, so
                // WIFEXITED is false and exit_status keeps its -1.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_file(dir + "/out");
    run.err = read_file(dir + "/err");
    std::filesystem::remove_all(dir);
    return run;
}

TEST(CommandLine, VersionAndHelpAnswerOnStandardOutput) {
    const Outcome version = run_service({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "nodra-server " NODRA_SERVER_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const Outcome help = run_service({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* said : {"usage: nodra-server [--version | --help]", "46849", "PLATE_RECEIVER_HOST", "PLATE_RETRY_FOR", "METRICS_LISTEN",
                             "cam.cml", "SIGTERM"}) {
        EXPECT_NE(help.out.find(said), std::string::npos) << said << " not in:\n" << help.out;
    }
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithTheUsage) {
    // The first entry spells out its type because the list's element type is deduced from it; bare
    // braces give none. Two options accepted singly are refused together, and an empty argument
    // still counts as one.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"serve"}, {"-v"}, {"--version", "x"}, {"--help", "--version"}, {""}}) {
        const Outcome refused = run_service(arguments);
        SCOPED_TRACE(arguments.front());
        EXPECT_EQ(refused.exit_status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("usage: nodra-server [--version | --help]\n"), std::string::npos) << refused.err;
        // The search is case-sensitive: it catches a lower-case listen record, but would pass over
        // METRICS_LISTEN, which the help text contains.
        EXPECT_EQ(refused.err.find("listen"), std::string::npos) << refused.err;
    }
}

}  // namespace
}  // namespace nodra::testing
