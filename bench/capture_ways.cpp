// What storing a captured body whole costs, each way of doing it, timed as a
// loop of many captures into a file in the working directory:
//   rename            open the file beside with O_TRUNC, write it, rename it
//                     over the capture file, close it (every store pays the
//                     rename over an existing file)
//   truncate+pwrite   ftruncate to 0 and pwrite on a kept descriptor (not
//                     whole on a full disk: the old body is gone first)
//   fallocate+pwrite  lstat the path (is it still the file held?), fallocate
//                     the new length, pwrite, ftruncate to the length, on a
//                     kept descriptor
//   fallocate growth  the same, with the fallocate only of what lies past the
//                     old length
// Bodies of BYTES and of half as many bytes take turns, so that every other
// capture grows the file and every other one cuts it.
// Run by bench/capture_ways [BYTES] [COUNT] [ROUNDS]: µs a capture, each way
// ROUNDS times (2,048 bytes, 20,000 captures, 3 rounds by default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::exit(1);
    }
}

constexpr const char* kPath = "cam.cml";
constexpr const char* kBeside = "cam.cml.new";

// Microseconds a capture, over `count` captures of `bodies` in turn.
double us_per_capture(long count, const std::string (&bodies)[2], const std::function<void(const std::string&)>& capture) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) capture(bodies[i % 2]);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
    const long count = argc > 2 ? std::atol(argv[2]) : 20'000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string bodies[2] = {std::string(bytes, 'b'), std::string(bytes / 2, 'h')};

    std::printf("captures of %zu and %zu bytes in turn, %ld a round; µs a capture, in round\n", bytes, bytes / 2, count);
    const auto row = [&](const char* name, const std::function<void(const std::string&)>& capture) {
        std::printf("%-18s", name);
        for (int r = 0; r < rounds; ++r) std::printf(" %9.2f", us_per_capture(count, bodies, capture));
        std::printf("\n");
        std::fflush(stdout);
    };
    row("rename", [](const std::string& body) {
        const int fd = open(kBeside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        require(fd >= 0 && write(fd, body.data(), body.size()) == ssize_t(body.size()) && rename(kBeside, kPath) == 0,
                "rename way");
        close(fd);
    });
    // The ways on a kept descriptor write the file the rename left.
    const int held = open(kPath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    require(held >= 0, "open");
    row("truncate+pwrite", [held](const std::string& body) {
        require(ftruncate(held, 0) == 0 && pwrite(held, body.data(), body.size(), 0) == ssize_t(body.size()),
                "truncate way");
    });
    // `from`: where the room set aside begins, given the old length.
    const auto set_aside_then_write = [held](const std::string& body, off_t (*from)(off_t old_length)) {
        const auto size = static_cast<off_t>(body.size());
        struct stat st {};
        require(lstat(kPath, &st) == 0, "lstat");
        const off_t start = from(st.st_size);
        require((size <= start || fallocate(held, 0, start, size - start) == 0) &&
                    pwrite(held, body.data(), body.size(), 0) == size && ftruncate(held, size) == 0,
                "fallocate way");
    };
    row("fallocate+pwrite", [&](const std::string& body) { set_aside_then_write(body, [](off_t) { return off_t{0}; }); });
    row("fallocate growth", [&](const std::string& body) { set_aside_then_write(body, [](off_t old) { return old; }); });
    close(held);
    unlink(kPath);
}
