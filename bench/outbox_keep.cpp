// How long a camera's request waits to keep its plate while the outbox holds
// WAITING plates (100,000 when not given) and its retries turn as fast as
// they can against a receiver that is away.
//
//   build/nodra-outbox-keep [WAITING]
//
// Prints the wait of 2,000 keeps, one a millisecond: median, 99th percentile
// and most, in microseconds.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "camera/plate_outbox.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nodra::camera::PlateOutbox;

namespace {

const std::string kBody =
    R"({"CurrentTime":"2023-11-14 22:13:20 UTC","Mac":"00:11:22:33:44:55","Plate":"AB1234","PlateCount":"2","SmartType":"VEHICE","Sn":"SN-1"})";

// A receiver that is away, and waits of at most a millisecond: the retries
// turn without a break.
PlateOutbox::Surroundings busy_retries() {
    return {
        .post = [](std::string_view, std::string_view) -> asio::awaitable<bool> { co_return false; },
        .pause = [](std::chrono::milliseconds how_long) -> asio::awaitable<void> {
            asio::steady_timer wait(co_await asio::this_coro::executor, std::min<std::chrono::milliseconds>(how_long, 1ms));
            co_await wait.async_wait(asio::use_awaitable);
        },
        .now = [] { return std::chrono::system_clock::now(); },
    };
}

// Rows as the outbox writes them, all waiting for a retry, in one transaction.
void fill(const std::string& path, long waiting) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO plate_events(idempotency_key, body, plate, first_attempt_ms, failed_attempts)"
                       " VALUES('\"k\"', ?, 'AB1234', ?, 1)",
                       -1, &insert, nullptr);
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (long i = 0; i < waiting; ++i) {
        sqlite3_bind_text(insert, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, now_ms);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    const long waiting = argc > 1 ? std::atol(argv[1]) : 100'000;
    char tmpl[] = "/tmp/nodra-outbox-keep-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string path = std::string(tmpl) + "/plates.db";
    {
        PlateOutbox schema;  // creates the table and its index
        if (schema.open(path, std::chrono::hours(24), busy_retries())) return 1;
    }
    fill(path, waiting);

    PlateOutbox outbox;
    if (auto err = outbox.open(path, std::chrono::hours(24), busy_retries())) {
        std::fprintf(stderr, "%s\n", err->text().c_str());
        return 1;
    }
    outbox.start_retrying();
    std::this_thread::sleep_for(200ms);  // the retries under way

    asio::io_context camera;
    std::vector<double> waits_us;
    for (int i = 0; i < 2000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto kept = asio::co_spawn(camera, outbox.keep(kBody, "AB1234"), asio::use_future);
        camera.run();
        camera.restart();
        if (auto k = kept.get()) outbox.first_attempt_ended(*k, true);
        waits_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(1ms);
    }
    outbox.close();
    std::filesystem::remove_all(tmpl);

    std::sort(waits_us.begin(), waits_us.end());
    std::printf("waiting %ld: keep() median %.0f us, p99 %.0f us, most %.0f us\n", waiting, waits_us[waits_us.size() / 2],
                waits_us[waits_us.size() * 99 / 100], waits_us.back());
}
