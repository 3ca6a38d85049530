// Plate events kept for retries (PLATE_RETRY_FOR), against the built service
// and a plate receiver that goes away and comes back.
#include "camera/plate_outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "alarm_push.h"
#include "fake_receiver.h"
#include "http_client.h"
#include "server_process.h"
#include "small_filesystem.h"

namespace nodra::testing {
namespace {

using namespace std::chrono_literals;

const std::string kReceiverReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The value of a request's header, or "" when it has none.
std::string header_of(const std::string& request, const std::string& name) {
    // The line break in front and the colon behind make this match a whole header name, in exactly
    // this spelling, and not the tail of a longer one.
    const std::string start = "\r\n" + name + ": ";
    const size_t at = request.find(start);
    // A match beyond the blank line lies in the body and does not count as a header.
    if (at == std::string::npos || at > request.find("\r\n\r\n")) return "";
    const size_t from = at + start.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

// The 4 steps over the blank line's two line breaks, so the request must have its header complete.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A plate receiver that can be taken away (every connection is then reset),
// fall silent (it answers nothing) and come back; it counts the requests it
// answered by idempotency key.
class Receiver {
public:
    enum class Mode { answering, away, silent };
    void set_away(bool away) { mode_ = away ? Mode::away : Mode::answering; }
    void set_mode(Mode mode) { mode_ = mode; }
    std::string host() const { return fake_.host(); }
    // Holds the attempts that were reset or left without an answer too, unlike answered(), so the
    // two together tell tries from deliveries.
    std::vector<std::string> requests() const { return fake_.requests(); }
    std::map<std::string, int> answered() const {
        std::lock_guard lock(mu_);
        return answered_;
    }

private:
    // Only an answered request is counted, and before its reply goes out. A test that sees the
    // count may therefore be ahead of the service, which still has to read the reply and remove
    // its row. Requests without a key all count under "".
    Answer answer(const std::string& request) {
        if (mode_ == Mode::away) return Answer{"", false, true};
        if (mode_ == Mode::silent) return Answer{"", true, false};
        std::lock_guard lock(mu_);
        ++answered_[header_of(request, "Idempotency-Key")];
        return Answer{kReceiverReply};
    }

    // Atomic because answer() reads it without taking mu_, while the test changes it from its own
    // thread.
    std::atomic<Mode> mode_{Mode::answering};
    mutable std::mutex mu_;
    std::map<std::string, int> answered_;
    // Declared last, so the mode, the mutex and the map exist before the handler can be called,
    // and this member is destroyed before them.
    FakeReceiver fake_{[this](const std::string& request) { return answer(request); }};
};

ServerProcess::Options service_options(const Receiver& receiver, std::optional<std::string> retry_for,
                                       std::function<void(const std::string&)> prepare = nullptr) {
    ServerProcess::Options options{.env = {{"TZ", "UTC"}, {"PLATE_RECEIVER_HOST", receiver.host()}},
                                   .prepare = std::move(prepare)};
    // Without a value the variable stays out of the environment, which is how the default is
    // tested; an empty string would set it.
    if (retry_for) options.env["PLATE_RETRY_FOR"] = *retry_for;
    return options;
}

// The same, with the service working in a directory on a small filesystem of
// the test's own: plates.db and cam.cml are there.
ServerProcess::Options service_options_on(const SmallFilesystem& disk, const Receiver& receiver,
                                          std::optional<std::string> retry_for) {
    ServerProcess::Options options = service_options(receiver, std::move(retry_for));
    // The shell takes the argument after the script as $0, here the directory, and the next one as
    // $1, the program to run. With exec the service replaces the shell and keeps its process id,
    // and && keeps it from starting if the directory cannot be entered.
    options.launcher = {"sh", "-c", "cd \"$0\" && exec \"$1\"", disk.path()};
    return options;
}

// An alarm whose capture cannot be stored (a full disk) is answered 400, its
// plate forwarded all the same.
void post_alarm(const std::string& plate, int status = 200) {
    const auto reply = exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"X1", plate})),
                                kServicePort);
    // A failed ASSERT ends this helper alone; the calling test carries on.
    ASSERT_EQ(reply.status, status) << plate;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool wait_for_count(const ServerProcess& service, const std::string& needle, size_t n,
                    std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // At least n, so a surplus passes here. Tests that allow no surplus compare count_of or
        // the receiver's counts afterwards.
        if (count_of(service.stderr_text(), needle) >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Every request of the receiver, grouped by its body: the attempts of each event.
std::map<std::string, std::vector<std::string>> keys_by_body(const std::vector<std::string>& requests) {
    std::map<std::string, std::vector<std::string>> out;
    // Bodies differ by plate, so each entry lists one event's keys in the order of its attempts,
    // with "" for an attempt that had no key.
    for (const auto& r : requests) out[body_of(r)].push_back(header_of(r, "Idempotency-Key"));
    return out;
}

// Rows in the outbox's table, read through a connection of the test's own.
int waiting_rows(sqlite3* db) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM plate_events", -1, &count, nullptr);
    // A failed query gives -1, which no test can mistake for an empty table. That covers a failed
    // prepare as well: the statement is then null, stepping it does not return a row, and
    // finalizing null does nothing.
    const int rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
    sqlite3_finalize(count);
    return rows;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // The condition is looked at before the deadline, so it is tried at least once, and once more
    // after the last sleep.
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the receiver has answered `n` requests in all.
bool receiver_answers(const Receiver& receiver, int n) {
    return eventually([&] {
        int answered = 0;
        // Adds up repeats as well: two keys answered once and twice make three.
        for (const auto& [key, times] : receiver.answered()) answered += times;
        return answered >= n;
    });
}

TEST(PlateOutbox, AnOutageLosesNoPlateAndDeliversEachOnceUnderOneKey) {
    Receiver receiver;
    ServerProcess service(service_options(receiver, "1m"));
    receiver.set_away(true);
    const std::vector<std::string> plates = {"AB101", "AB102", "AB103"};
    for (const auto& plate : plates) post_alarm(plate);
    // The receiver may come back only when each first attempt has failed; a plate that got through
    // at once would never be recorded as delivered late.
    ASSERT_TRUE(wait_for_count(service, "\"Plate not delivered\"", plates.size())) << service.stderr_text();
    std::this_thread::sleep_for(1500ms);  // a retry or two while the receiver is away
    receiver.set_away(false);
    ASSERT_TRUE(wait_for_count(service, "\"Plate delivered late\"", plates.size())) << service.stderr_text();
    std::this_thread::sleep_for(1500ms);  // room for a repeat that should not come

    const auto answered = receiver.answered();
    ASSERT_EQ(answered.size(), plates.size());
    for (const auto& [key, times] : answered) {
        // A quoted random UUID: the 4 that opens the third group is its version, and 8, 9, a or b
        // opening the fourth its variant. The quotes are part of the header's value.
        EXPECT_TRUE(std::regex_match(key, std::regex(R"re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")re")))
            << key;
        EXPECT_EQ(times, 1) << key;
    }
    // The same bytes and key on every attempt of an event, the first included.
    const auto attempts = keys_by_body(receiver.requests());
    const auto lines = split_lines(service.stdout_text());
    std::set<std::string> keys;
    for (size_t i = 0; i < plates.size(); ++i) {
        const std::string& json = lines.at(2 * i + 1);
        ASSERT_TRUE(attempts.contains(json)) << json;
        const auto& of_event = attempts.at(json);
        // One failed attempt and the one that delivered it are the least a late plate can have.
        EXPECT_GE(of_event.size(), 2u) << json;
        // A set of the event's keys shrinks to one element only if all its attempts carried the
        // same key. The set over all events below must hold three, so no two events share one.
        EXPECT_EQ(std::set<std::string>(of_event.begin(), of_event.end()).size(), 1u) << json;
        keys.insert(of_event.front());
    }
    EXPECT_EQ(keys.size(), plates.size());
    EXPECT_TRUE(std::regex_search(
        service.stderr_text(),
        std::regex(R"re("level":"info","plate":"AB101","attempts":[2-9],"delay":[0-9.]+,"message":"Plate delivered late"\})re")))
        << service.stderr_text();

    struct stat st {};
    ASSERT_EQ(stat((service.workdir() + "/plates.db").c_str(), &st), 0);
    // The mask drops the file type bits. Only the service's own user may read or write the kept
    // plates.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlateOutbox, APlateDeliveredAtItsFirstAttemptLeavesNothingWaiting) {
    Receiver receiver;
    ServerProcess service(service_options(receiver, "1m"));
    for (const char* plate : {"FIRST1", "FIRST2", "FIRST3"}) post_alarm(plate);
    ASSERT_TRUE(receiver_answers(receiver, 3));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((service.workdir() + "/plates.db").c_str(), &db), SQLITE_OK);
    // Polled, because the row goes only after the service has read the answer, which can be later
    // than the receiver's count.
    EXPECT_TRUE(eventually([&] { return waiting_rows(db) == 0; })) << waiting_rows(db);
    sqlite3_close(db);
    EXPECT_EQ(receiver.requests().size(), 3u);
}

// Each plate's keeping and removal adds about 12 KB to the database's
// journal, which must not keep what the plates that went through left: once
// they are through it is taken back into the database and cut back.
TEST(PlateOutbox, TheJournalIsCutBackOncePlatesAreThrough) {
    Receiver receiver;
    ServerProcess service(service_options(receiver, "1m"));
    constexpr int kPlates = 200;
    for (int i = 0; i < kPlates; ++i) post_alarm("JR" + std::to_string(i));
    ASSERT_TRUE(receiver_answers(receiver, kPlates));
    const std::string journal = service.workdir() + "/plates.db-wal";
    // Read only to show in a failure message how large the journal had become.
    const auto grown = std::filesystem::file_size(journal);  // 2.4 MB went through it
    // The next plates after a pause find it taken in, and cut it back.
    int more = 0;
    // Each try posts another plate because the cut comes with a later write; looking at an idle
    // journal's size would wait in vain. The limit of 256 KB is room for about 21 plates at 12 KB
    // each, far below what the 200 left.
    EXPECT_TRUE(eventually([&] {
        post_alarm("JR-MORE" + std::to_string(more++));
        std::this_thread::sleep_for(100ms);
        return std::filesystem::file_size(journal) <= (256u << 10);
    })) << grown;
}

// Killed between two attempts or while a retry waits for its answer, or
// stopped: the outbox is closed once the stop has drained the server.
TEST(PlateOutbox, PlatesWaitingWhenTheServiceEndsAreDeliveredAfterItsRestart) {
    struct Case {
        const char* what;
        int signal;
        bool during_a_retry;
    };
    for (const Case& c : {Case{"killed between attempts", SIGKILL, false}, Case{"killed during a retry", SIGKILL, true},
                          Case{"stopped", SIGTERM, false}, Case{"stopped during a retry", SIGTERM, true}}) {
        SCOPED_TRACE(c.what);
        Receiver receiver;
        receiver.set_away(true);
        constexpr size_t kPlates = 50;
        // Ten minutes is far longer than both runs take, so no plate can be dropped for its age
        // here.
        ServerProcess first(service_options(receiver, "10m"));
        const std::string first_workdir = first.workdir();
        for (size_t i = 0; i < kPlates; ++i) post_alarm("KL" + std::to_string(i));
        ASSERT_TRUE(wait_for_count(first, "\"Plate not delivered\"", kPlates)) << first.stderr_text();
        if (c.during_a_retry) {
            // A silent receiver holds the next retry open. Once the number of requests has grown
            // past the one read here, an attempt is waiting for its answer, and the signal below
            // lands in the middle of it. Such an attempt is not counted as answered.
            receiver.set_mode(Receiver::Mode::silent);
            const size_t attempts = receiver.requests().size();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (receiver.requests().size() == attempts && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_GT(receiver.requests().size(), attempts);
        }
        ASSERT_EQ(kill(first.pid(), c.signal), 0);
        // The process must be gone before its files are copied, or the copy could catch a write
        // halfway.
        ASSERT_TRUE(first.wait_status(20s).has_value());
        // The next run starts where this one ended, with its database (the
        // journal is gone when the database was closed).
        const auto copy_database = [&](const std::string& workdir) {
            // After a kill, committed rows may be in the journal alone, so both files go along.
            // SQLite rebuilds its shared-memory index from the journal, which is why that file is
            // left behind.
            for (const char* name : {"plates.db", "plates.db-wal"}) {
                if (std::filesystem::exists(first_workdir + "/" + name)) {
                    std::filesystem::copy_file(first_workdir + "/" + name, workdir + "/" + name);
                }
            }
        };
        // Back before the second run starts, so that its first retries are answered.
        receiver.set_away(false);
        ServerProcess second(service_options(receiver, "10m", copy_database));
        ASSERT_TRUE(wait_for_count(second, "\"Plate delivered late\"", kPlates)) << second.stderr_text();
        std::this_thread::sleep_for(1s);
        const auto answered = receiver.answered();
        // As many keys as plates, each answered once: nothing was lost with the first run, and
        // nothing was sent twice by the second.
        EXPECT_EQ(answered.size(), kPlates);
        for (const auto& [key, times] : answered) EXPECT_EQ(times, 1) << key;
    }
}

TEST(PlateOutbox, AnEventOlderThanTheWindowIsDroppedOnceWithItsRecord) {
    Receiver receiver;
    receiver.set_away(true);
    ServerProcess service(service_options(receiver, "2s"));
    post_alarm("OLD1");
    post_alarm("OLD2");
    ASSERT_TRUE(wait_for_count(service, "\"Plate dropped, not delivered in time\"", 2)) << service.stderr_text();
    // Taken after both drops are on record; the 3 s that follow outlast the 2 s window and leave
    // time for a stray retry or a second record to show.
    const size_t attempts = receiver.requests().size();
    std::this_thread::sleep_for(3s);
    const std::string records = service.stderr_text();
    EXPECT_EQ(count_of(records, "\"Plate dropped, not delivered in time\""), 2u) << records;
    EXPECT_EQ(receiver.requests().size(), attempts);
    EXPECT_TRUE(std::regex_search(
        records, std::regex(R"re("level":"error","plate":"OLD1","receiver":"http://127\.0\.0\.1:\d+/new-plate","age":[0-9.]+,"message":"Plate dropped, not delivered in time"\})re")))
        << records;
}

// Without a working outbox every plate gets one attempt, with no key.
void expect_single_attempt(Receiver& receiver, const ServerProcess& service, int status = 200) {
    // Needs a receiver without earlier requests, since exactly one is expected in the end. The
    // service must already be running, with its outbox off or failed.
    receiver.set_away(true);
    post_alarm("ONCE1", status);
    ASSERT_TRUE(wait_for_count(service, "\"Plate not delivered\"", 1)) << service.stderr_text();
    // A kept plate would be tried again about 1 s after its failure, so 2.5 s is enough to see a
    // retry.
    std::this_thread::sleep_for(2500ms);
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_of(requests[0], "Idempotency-Key"), "");
}

TEST(PlateOutbox, OffByDefaultGivesOneAttemptAndKeepsNothing) {
    Receiver receiver;
    ServerProcess service(service_options(receiver, std::nullopt));
    expect_single_attempt(receiver, service);
    // With the setting absent, not even an empty database may appear.
    EXPECT_FALSE(std::filesystem::exists(service.workdir() + "/plates.db"));
}

TEST(PlateOutbox, AnOutboxThatCannotBeOpenedFallsBackToSingleAttempts) {
    // Links lead elsewhere: to an empty file that must stay empty, or to a
    // path that must not come to exist.
    const auto link_to = [](const std::string& target) {
        // The target is captured by value because the returned function runs later, when link_to's
        // argument no longer exists.
        return [target](const std::string& dir) {
            // Opening the stream creates the empty file. For missing.db nothing is created, so the
            // link dangles, and a database opened through it would bring its target into being.
            if (target == "elsewhere.db") std::ofstream(dir + "/" + target).flush();
            std::filesystem::create_symlink(dir + "/" + target, dir + "/plates.db");
        };
    };
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> broken = {
        {"a directory in its place", [](const std::string& dir) { std::filesystem::create_directory(dir + "/plates.db"); }},
        {"a file that is no database",
         [](const std::string& dir) { std::ofstream(dir + "/plates.db") << std::string(4096, 'x'); }},
        {"a link to another file", link_to("elsewhere.db")},
        {"a link to a missing file", link_to("missing.db")},
    };
    for (const auto& [what, prepare] : broken) {
        SCOPED_TRACE(what);
        Receiver receiver;
        ServerProcess service(service_options(receiver, "1m", prepare));
        ASSERT_TRUE(service.wait_for_stderr("Plate outbox unavailable, plates get one attempt each"));
        expect_single_attempt(receiver, service);
        // Two error records in the whole run, startup and the one alarm together, so a failed
        // outbox does not go on reporting itself.
        EXPECT_EQ(count_of(service.stderr_text(), "\"level\":\"error\""), 2u) << service.stderr_text();
        EXPECT_FALSE(std::filesystem::exists(service.workdir() + "/missing.db"));
        if (std::filesystem::exists(service.workdir() + "/elsewhere.db")) {
            // Still no bytes: nothing was written through the link.
            EXPECT_EQ(std::filesystem::file_size(service.workdir() + "/elsewhere.db"), 0u);
        }
    }
}

TEST(PlateOutbox, AnOutboxOnAFullOrReadOnlyFilesystemFallsBackToSingleAttempts) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        // Declared before the service and therefore destroyed after it, as the service works in
        // this directory until it ends.
        SmallFilesystem disk(64 << 10, read_only);
        if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
        if (!read_only) {
            // Filled before the service starts, so that opening the database is what fails; the
            // next test fills the disk later to make keeping a plate fail.
            ASSERT_TRUE(disk.fill());
        }
        Receiver receiver;
        ServerProcess service(service_options_on(disk, receiver, "1m"));
        ASSERT_TRUE(service.wait_for_stderr("Plate outbox unavailable, plates get one attempt each"));
        // Nor can the alarm be captured there.
        expect_single_attempt(receiver, service, 400);
    }
}

TEST(PlateOutbox, AnEventThatCannotBeKeptGetsItsSingleAttemptAndTheNextIsKeptAgain) {
    SmallFilesystem disk(256 << 10);
    if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
    Receiver receiver;
    receiver.set_away(true);
    ServerProcess service(service_options_on(disk, receiver, "1m"));
    // The service has started with room to spare, so its outbox is open and only the writes from
    // here on find the disk full.
    ASSERT_TRUE(disk.fill());
    post_alarm("FULL1", 400);
    ASSERT_TRUE(wait_for_count(service, "\"Plate not delivered\"", 1)) << service.stderr_text();
    EXPECT_TRUE(std::regex_search(
        service.stderr_text(),
        std::regex(R"re("level":"error","plate":"FULL1","error":"keep the plate event: [^"]+","message":"Plate not kept for retries"\})re")))
        << service.stderr_text();
    disk.free();
    post_alarm("ROOM2");
    // The count runs over the whole log: one record for FULL1 and one for ROOM2.
    ASSERT_TRUE(wait_for_count(service, "\"Plate not delivered\"", 2)) << service.stderr_text();
    receiver.set_away(false);
    ASSERT_TRUE(wait_for_count(service, "\"Plate delivered late\"", 1)) << service.stderr_text();
    std::this_thread::sleep_for(1500ms);
    const auto attempts = keys_by_body(receiver.requests());
    for (const auto& [body, keys] : attempts) {
        if (body.find("FULL1") != std::string::npos) {
            // One attempt with an empty key: an event that was not kept has no key, and it is not
            // taken up again when there is room.
            EXPECT_EQ(keys, std::vector<std::string>{""});
        } else {
            EXPECT_GE(keys.size(), 2u) << body;
        }
    }
    // Only ROOM2 can be delivered late, FULL1 having used up its single attempt while the receiver
    // was away.
    EXPECT_EQ(count_of(service.stderr_text(), "\"Plate delivered late\""), 1u);
}

// The receiver answers while the outbox cannot remove what it delivered: on
// a full disk, or while another process holds the database's write lock.
TEST(PlateOutboxUnderFaults, ADeliveredPlateIsPostedOnceWhileItsRemovalFails) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "a full disk" : "a locked database");
        SmallFilesystem disk(512 << 10);
        if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
        Receiver receiver;
        receiver.set_away(true);
        ServerProcess service(service_options_on(disk, receiver, "10m"));
        for (const char* plate : {"STUCK1", "STUCK2", "STUCK3"}) post_alarm(plate);
        // All three must have failed once before the fault begins, so that what the fault blocks
        // is the work of the retries.
        ASSERT_TRUE(wait_for_count(service, "\"Plate not delivered\"", 3)) << service.stderr_text();

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((disk.path() + "/plates.db").c_str(), &other), SQLITE_OK);
        if (full) {
            ASSERT_TRUE(disk.fill());
        } else {
            // Takes the write lock at once without changing anything, and holds it until the
            // COMMIT below. The service's own writes fail in the meantime.
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        receiver.set_away(false);
        EXPECT_TRUE(eventually([&] { return receiver.answered().size() == 3; })) << service.stderr_text();
        std::this_thread::sleep_for(4s);  // turns that cannot remove them
        for (const auto& [key, times] : receiver.answered()) EXPECT_EQ(times, 1) << key;
        // A record of each kind of failed write, not one a turn.
        const std::string records = service.stderr_text();
        // Exactly one, since the removals are bound to fail; a failed count of attempts need not
        // happen at all, so that record has only an upper limit.
        EXPECT_EQ(count_of(records, "\"error\":\"remove the plate events: "), 1u) << records;
        EXPECT_LE(count_of(records, "\"error\":\"count the attempt: "), 1u) << records;

        if (full) {
            disk.free();
        } else {
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // The pause between turns doubles up to a minute, so after the fault has cleared the next
        // turn can be that far off; 90 s outlasts it, where the usual 30 s might not.
        EXPECT_TRUE(eventually([&] { return waiting_rows(other) == 0; }, 90s)) << service.stderr_text();
        sqlite3_close(other);
        // Checked again after the rows are gone, because the turn that at last removes them must
        // not post them once more.
        for (const auto& [key, times] : receiver.answered()) EXPECT_EQ(times, 1) << key;
    }
}

TEST(PlateOutbox, RetryWindowSpellings) {
    using std::chrono::seconds;
    // An empty text and a bare 0 turn retries off. Units add up: 1h30m is 3600 + 1800 = 5400
    // seconds, and 2m5s is 120 + 5 = 125.
    const std::vector<std::pair<std::string, long>> good = {
        {"", 0}, {"0", 0}, {"90s", 90}, {"15m", 900}, {"24h", 86400}, {"1h30m", 5400}, {"2m5s", 125},
    };
    for (const auto& [text, want] : good) {
        const auto got = camera::parse_retry_window(text);
        ASSERT_TRUE(std::holds_alternative<seconds>(got)) << text;
        EXPECT_EQ(std::get<seconds>(got).count(), want) << text;
    }
    // A number needs a unit, with no sign, fraction or blank, and "0s" is refused although "0" is
    // accepted. The last two are too long in different ways: the first number does not fit 64
    // bits, while 1000000h is 3,600,000,000 seconds, which would fit and is refused all the same.
    for (const std::string text : {"15", "15x", "m", "-5m", "+5m", "1.5h", "0s", " 15m", "15m ", "15 m", "1d",
                                   "99999999999999999999h", "1000000h"}) {
        const auto got = camera::parse_retry_window(text);
        ASSERT_TRUE(std::holds_alternative<Error>(got)) << text;
        EXPECT_NE(std::get<Error>(got).text().find("PLATE_RETRY_FOR"), std::string::npos);
    }
}

TEST(PlateOutbox, AnUnreadableSettingIsFatal) {
    Receiver receiver;
    auto options = service_options(receiver, "15 minutes");
    // The service ends before it listens, so waiting for its port would be waiting for nothing.
    options.wait_until_listening = false;
    ServerProcess service(options);
    EXPECT_EQ(service.wait_exit(), 255);
    // The record is JSON, so the quotes around the refused value are themselves escaped, and the
    // pattern looks for a backslash before each.
    EXPECT_TRUE(std::regex_search(
        service.stderr_text(),
        std::regex(R"re("level":"fatal","error":"invalid PLATE_RETRY_FOR \\"15 minutes\\": [^"]+"\})re")))
        << service.stderr_text();
}

}  // namespace
}  // namespace nodra::testing
