#include "camera/capture_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "no_descriptor_free.h"
#include "server_process.h"
#include "small_filesystem.h"
#include "temporary_directory.h"

namespace nodra::camera {
namespace {

namespace asio = boost::asio;

class CaptureFileTest : public ::testing::Test {
protected:

    // Stores every body at once from coroutines on `threads` threads; returns
    // how many stores reported success.
    int store_all(CaptureFile& file, const std::vector<std::string>& bodies, int threads) {
        asio::io_context ioc(threads);
        std::atomic<int> ok{0};
        for (const auto& body : bodies) {
            asio::co_spawn(asio::make_strand(ioc),
                           [&file, &ok, body]() -> asio::awaitable<void> {
                               auto err = co_await file.store(body);
                               if (!err) ++ok;
                           },
                           asio::detached);
        }
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
        for (auto& t : pool) t.join();
        return ok;
    }

    // Stores one body; its error, if any.
    static MaybeError store_one(CaptureFile& file, const std::string& body) {
        asio::io_context ioc;
        MaybeError err = Error("the store never returned");
        asio::co_spawn(
            ioc, [&]() -> asio::awaitable<void> { err = co_await file.store(body); }, asio::detached);
        ioc.run();
        return err;
    }

    std::set<std::string> files_in_dir() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
        return names;
    }

    static size_t open_descriptors() {
        const auto fds = std::filesystem::directory_iterator("/proc/self/fd");
        return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator{}));
    }

    testing::TemporaryDirectory temporary_;
    const std::string dir_ = temporary_.path();
    const std::string path_ = dir_ + "/cam.cml";
};

TEST_F(CaptureFileTest, HoldsExactlyTheLastWholeBody) {
    CaptureFile file(path_);
    EXPECT_EQ(store_all(file, {std::string(5000, 'a'), "short"}, 1), 2);
    EXPECT_EQ(testing::read_file(path_), "short");
    EXPECT_EQ(store_all(file, {""}, 1), 1);
    EXPECT_EQ(testing::read_file(path_), "");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Where room can be set aside, every store writes the file it holds, longer
// and shorter bodies alike: no new file is made and renamed over it.
TEST_F(CaptureFileTest, AStoreWritesTheFileInPlace) {
    CaptureFile file(path_);
    ASSERT_FALSE(file.open());
    struct stat opened {};
    ASSERT_EQ(stat(path_.c_str(), &opened), 0);
    for (const std::string& body : {std::string(10000, 'a'), std::string("short"), std::string(20000, 'b')}) {
        ASSERT_FALSE(store_one(file, body));
        struct stat stored {};
        ASSERT_EQ(stat(path_.c_str(), &stored), 0);
        EXPECT_EQ(stored.st_ino, opened.st_ino) << "a new file after " << body.size() << " bytes";
        EXPECT_EQ(testing::read_file(path_), body);
    }
}

TEST_F(CaptureFileTest, AnEmptyBodyEmptiesWhatOthersWroteIntoTheFile) {
    CaptureFile file(path_);
    store_all(file, {""}, 1);
    // Someone appends to the file we hold, which stays the same file.
    ASSERT_EQ(std::system(("printf other >> '" + path_ + "'").c_str()), 0);
    EXPECT_EQ(store_all(file, {""}, 1), 1);
    EXPECT_EQ(testing::read_file(path_), "");
    EXPECT_EQ(store_all(file, {"", "next"}, 1), 2);
    EXPECT_EQ(testing::read_file(path_), "next");
}

TEST_F(CaptureFileTest, ConcurrentWritersLeaveOneWholeBody) {
    CaptureFile file(path_);
    std::vector<std::string> bodies;
    for (int i = 0; i < 200; ++i) bodies.push_back(std::string(20000 + i * 37, static_cast<char>('A' + i % 26)));
    EXPECT_EQ(store_all(file, bodies, 4), 200);
    std::string held = testing::read_file(path_);
    ASSERT_FALSE(held.empty());
    size_t i = (held.size() - 20000) / 37;
    ASSERT_LT(i, bodies.size());
    EXPECT_EQ(held, bodies[i]);
}

TEST_F(CaptureFileTest, CreatesTheFileAgainWhenRemovedOrReplaced) {
    CaptureFile file(path_);
    store_all(file, {"first"}, 1);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    store_all(file, {"second"}, 1);
    EXPECT_EQ(testing::read_file(path_), "second");

    // Replaced by another file: ours is written, not the orphaned one.
    ASSERT_EQ(rename(path_.c_str(), (dir_ + "/old").c_str()), 0);
    ASSERT_EQ(std::system(("echo other > '" + path_ + "'").c_str()), 0);
    store_all(file, {"third"}, 1);
    EXPECT_EQ(testing::read_file(path_), "third");
    EXPECT_EQ(testing::read_file(dir_ + "/old"), "second");
}

TEST_F(CaptureFileTest, OpeningKeepsWhatTheFileHolds) {
    ASSERT_EQ(std::system(("printf previous > '" + path_ + "'").c_str()), 0);
    CaptureFile file(path_);
    EXPECT_FALSE(file.open());
    EXPECT_EQ(testing::read_file(path_), "previous");
    EXPECT_EQ(store_all(file, {"next"}, 1), 1);
    EXPECT_EQ(testing::read_file(path_), "next");

    // A missing file is created, empty, 0644.
    const std::string fresh = dir_ + "/fresh.cml";
    CaptureFile created(fresh);
    EXPECT_FALSE(created.open());
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CaptureFileTest, AnOpenedFileIsStoredWithNoDescriptorFree) {
    CaptureFile file(path_);
    ASSERT_FALSE(file.open());
    CaptureFile never_opened(dir_ + "/other.cml");
    const std::string replacement = dir_ + "/replacement";
    ASSERT_EQ(std::system(("printf other > '" + replacement + "'").c_str()), 0);
    {
        testing::NoDescriptorFree exhausted;
        EXPECT_EQ(store_all(never_opened, {"x"}, 1), 0) << "a descriptor was free after all";
        EXPECT_EQ(store_all(file, {"first"}, 1), 1);
        // Removed, twice: the file is created again each time.
        ASSERT_EQ(unlink(path_.c_str()), 0);
        EXPECT_EQ(store_all(file, {"second"}, 1), 1);
        ASSERT_EQ(unlink(path_.c_str()), 0);
        EXPECT_EQ(store_all(file, {"third"}, 1), 1);
        // Replaced by another file, which is written from then on.
        ASSERT_EQ(rename(replacement.c_str(), path_.c_str()), 0);
        EXPECT_EQ(store_all(file, {"fourth"}, 1), 1);
        // A store that fails keeps the reserve for the next.
        ASSERT_EQ(rename(path_.c_str(), replacement.c_str()), 0);
        ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
        EXPECT_EQ(store_all(file, {"lost"}, 1), 0);
        ASSERT_EQ(rmdir(path_.c_str()), 0);
        EXPECT_EQ(store_all(file, {"fifth"}, 1), 1);
    }
    EXPECT_EQ(testing::read_file(path_), "fifth");
}

TEST_F(CaptureFileTest, AFailedOpenNamesThePath) {
    // A directory its user may not write to (root may write anywhere, so the
    // open runs as nobody).
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
            CaptureFile file(path_);
            MaybeError err = file.open();
            std::fputs(err ? err->text().c_str() : "opened", stderr);
            _exit(err ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^open " + path_ + ": permission denied$");
}

TEST_F(CaptureFileTest, AFileThatCannotBeWrittenFailsTheStore) {
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    CaptureFile file(path_);
    EXPECT_EQ(store_all(file, {"x", "y"}, 2), 0);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"cam.cml"});
}

// Files may grow to no more than a few kilobytes, as on a disk nearly full:
// a write past that fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(CaptureFileTest, AStoreThatFailsLeavesTheEarlierCaptureAsItWas) {
    CaptureFile file(path_);
    ASSERT_FALSE(file.open());
    EXPECT_EQ(store_all(file, {"the earlier capture"}, 1), 1);
    const size_t descriptors = open_descriptors();
    {
        FileSizeLimit nearly_full(4096);
        EXPECT_EQ(store_all(file, {std::string(10000, 'x')}, 1), 0);
        EXPECT_EQ(testing::read_file(path_), "the earlier capture");
        // Nothing is left beside it, and no descriptor more is held.
        EXPECT_EQ(files_in_dir(), std::set<std::string>{"cam.cml"});
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(store_all(file, {std::string(4096, 'y')}, 1), 1);
    }
    EXPECT_EQ(testing::read_file(path_), std::string(4096, 'y'));
}

// A store cut short by a crash where files are written beside the capture
// leaves its file there: opening removes it. Where the capture is written in
// place, a file beside it is neither needed nor touched.
TEST_F(CaptureFileTest, AFileLeftBesideIsRemovedAtOpenAndLeftAloneByAStore) {
    const std::string beside = path_ + ".new";
    ASSERT_EQ(std::system(("printf 'cut short' > '" + beside + "'").c_str()), 0);
    CaptureFile file(path_);
    ASSERT_FALSE(file.open());
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"cam.cml"});

    ASSERT_EQ(std::system(("printf 'cut short again, and longer' > '" + beside + "'").c_str()), 0);
    EXPECT_EQ(store_all(file, {"next"}, 1), 1);
    EXPECT_EQ(testing::read_file(path_), "next");
    EXPECT_EQ(testing::read_file(beside), "cut short again, and longer");
}

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link planted in the place of the capture, or of the file beside it, is
// never followed: what it points to is neither created nor written, and the
// capture never becomes a link. A link in the capture's place fails the
// store as an unwritable file does.
TEST_F(CaptureFileTest, NoLinkIsFollowed) {
    struct Case {
        std::string link;       // planted in the place of this file
        bool target_exists;     // the link points to a file, or to nothing
        bool planted_at_start;  // before the file is opened, or after a first store
    };
    std::vector<Case> cases;
    for (const char* link : {"cam.cml", "cam.cml.new"}) {
        for (bool target_exists : {true, false}) {
            for (bool at_start : {true, false}) cases.push_back({link, target_exists, at_start});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + (c.target_exists ? " to a file" : " to nothing") +
                     (c.planted_at_start ? ", at start" : ", after a store"));
        const std::string dir = dir_ + "/case-" + std::to_string(&c - cases.data());
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string path = dir + "/cam.cml", link = dir + "/" + c.link, target = dir + "/target";
        if (c.target_exists) {
            ASSERT_EQ(std::system(("printf 'the target' > '" + target + "'").c_str()), 0);
        }
        const auto plant = [&] {
            std::filesystem::remove(link);
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        };

        if (c.planted_at_start) plant();
        CaptureFile file(path);
        const MaybeError opened = file.open();
        if (!c.planted_at_start) {
            ASSERT_FALSE(opened);
            ASSERT_FALSE(store_one(file, "first"));
            plant();
        }
        const MaybeError stored = store_one(file, "the body");

        if (c.link == "cam.cml") {
            EXPECT_EQ(stored.value_or(Error("stored")).text(), "open " + path + ": too many levels of symbolic links");
            EXPECT_EQ(c.planted_at_start, opened.has_value());
            EXPECT_TRUE(is_link(path));
        } else {
            EXPECT_FALSE(stored) << stored->text();
            EXPECT_FALSE(is_link(path));
            EXPECT_EQ(testing::read_file(path), "the body");
        }
        if (c.target_exists) {
            EXPECT_EQ(testing::read_file(target), "the target");
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

// Where no room can be set aside ahead of a write, a body is written to a
// new file beside the capture and renamed over it; a file or link planted
// there fails the store, and the link is not followed.
TEST_F(CaptureFileTest, WithoutRoomSetAsideABodyIsWrittenBesideAndRenamed) {
    auto disk = testing::SmallFilesystem::without_fallocate();
    if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
    const std::string path = disk.path() + "/cam.cml", beside = path + ".new", target = disk.path() + "/target";
    CaptureFile file(path);
    ASSERT_FALSE(file.open());
    struct stat opened {}, stored {};
    ASSERT_EQ(stat(path.c_str(), &opened), 0);
    ASSERT_FALSE(store_one(file, "first"));
    ASSERT_EQ(stat(path.c_str(), &stored), 0);
    EXPECT_NE(opened.st_ino, stored.st_ino) << "written in place";
    EXPECT_EQ(stored.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::read_file(path), "first");

    ASSERT_EQ(std::system(("printf 'the target' > '" + target + "'").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), beside.c_str()), 0);
    const MaybeError refused = store_one(file, "second");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "open " + beside + ": file exists");
    EXPECT_EQ(testing::read_file(target), "the target");
    EXPECT_FALSE(is_link(path));
    EXPECT_EQ(testing::read_file(path), "first");

    ASSERT_EQ(unlink(beside.c_str()), 0);
    EXPECT_FALSE(store_one(file, "third"));
    EXPECT_EQ(testing::read_file(path), "third");
    EXPECT_FALSE(std::filesystem::exists(beside));
}

}  // namespace
}  // namespace nodra::camera
