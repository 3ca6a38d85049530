// What single system calls and first touches of memory cost on this machine,
// timed as loops of many calls, for reading the service's figures beside
// the kernel's part of them:
//   getppid                      a call that does next to nothing
//   recvfrom finding nothing     a non-blocking receive on a connected loopback socket
//   epoll_ctl(EPOLL_CTL_MOD)     re-arming a descriptor, as a wait for readiness does
//   write of 450 / 4,000 bytes   to a file in the working directory, a record and a batch
//   first touch of a page        of fresh anonymous memory
// Run by bench/syscalls [ROUNDS]: each figure ROUNDS times (5 by default), ns a call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Nanoseconds a call of `call`, over `count` calls.
double ns_per_call(long count, const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) call();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(count);
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::exit(1);
    }
}

// A connected loopback TCP pair; the first end is non-blocking.
std::pair<int, int> loopback_pair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    require(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(listener, 1) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0,
            "listen");
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    require(client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0, "connect");
    const int server = accept(listener, nullptr, nullptr);
    require(server >= 0, "accept");
    close(listener);
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    return {server, client};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const auto [socket_end, peer] = loopback_pair();
    const int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    require(epoll >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, socket_end, &event) == 0, "epoll");
    char file_name[] = "syscalls-XXXXXX";
    const int file = mkstemp(file_name);
    require(file >= 0, "mkstemp");
    unlink(file_name);
    const std::string record(450, 'r'), batch(4000, 'b');
    constexpr long kPages = 100'000;
    const long page = sysconf(_SC_PAGESIZE);

    std::printf("%-28s", "ns a call, in round");
    for (int r = 1; r <= rounds; ++r) std::printf(" %8d", r);
    std::printf("\n");
    const auto row = [rounds](const char* name, long count, const std::function<void()>& call) {
        std::printf("%-28s", name);
        for (int r = 0; r < rounds; ++r) std::printf(" %8.0f", ns_per_call(count, call));
        std::printf("\n");
    };
    row("getppid", 1'000'000, [] { syscall(SYS_getppid); });
    row("recvfrom finding nothing", 1'000'000, [fd = socket_end] {
        char byte;
        recvfrom(fd, &byte, 1, 0, nullptr, nullptr);
    });
    row("epoll_ctl(EPOLL_CTL_MOD)", 1'000'000, [epoll, fd = socket_end, &event] { epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event); });
    row("write of 450 bytes", 200'000, [file, &record] { require(write(file, record.data(), record.size()) > 0, "write"); });
    row("write of 4,000 bytes", 200'000, [file, &batch] { require(write(file, batch.data(), batch.size()) > 0, "write"); });
    std::printf("%-28s", "first touch of a page");
    for (int r = 0; r < rounds; ++r) {
        const size_t size = static_cast<size_t>(kPages * page);
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        require(memory != MAP_FAILED, "mmap");
        char* next = static_cast<char*>(memory);
        std::printf(" %8.0f", ns_per_call(kPages, [&next, page] { *next = 1, next += page; }));
        munmap(memory, size);
    }
    std::printf("\n");
    close(file);
    close(peer);
    close(socket_end);
    close(epoll);
}
