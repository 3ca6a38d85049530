#include "core/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "core/descriptor_room.h"
#include "core/digits.h"
#include "core/kept_memory.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/percent.h"
#include "core/request_parser.h"
#include "core/watchdog.h"

namespace nodra::http {

// Literals are appended as string views, their length known where they are
// written instead of counted on every call.
using namespace std::string_view_literals;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A connection's socket names its loop's executor type: its operations skip
// the type-erased executor that every completion would otherwise go through.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
namespace intrusive = boost::intrusive;

namespace {

// The most a connection's read buffer may hold beyond a whole head at the
// limit: room to read on. The body goes where the handler reads it, but a
// chunk header's extensions and the trailer fields must arrive whole in the
// buffer and are bounded by nothing else.
constexpr size_t kReadAhead = 64 << 10;
// The most a head's buffer grows by at once, and reads at once: it doubles
// up to this, so that a usual head takes few reads and a large one holds
// little more than what has come of it.
constexpr size_t kHeadStep = 64 << 10;
// What the heads must have given back for their memory to be returned to the
// system: at a sweep, and at once when heads are given up faster than the
// sweeps come (a crowd of large heads refused one after another).
constexpr size_t kReleasedHeadsToReturn = 1 << 20;
constexpr size_t kReleasedHeadsToReturnAtOnce = 8 << 20;
// The reply's text for a head past its limit or its budget.
constexpr std::string_view kHeadTooLarge = "431 Request Header Fields Too Large";
// What is read and thrown away of a body the handler left unread before the
// connection is given up instead.
constexpr size_t kDrainLimit = 256 << 10;
// How long a shutdown waits for the first request of a connection that has
// just been accepted: its client has connected and is sending it.
constexpr auto kFirstRequestGrace = std::chrono::milliseconds(250);
// What a parked connection holds is mostly its session, kept to a size
// that, with the shared pointer's counts beside it, fits a 512-byte
// allocation.
constexpr size_t kSessionBudget = 512 - 16;
// When accepting finds no descriptor free, each loop of every server closes
// up to this many of its connections to make room, and accepting is tried
// again.
constexpr size_t kClosedForRoom = 16;

// TCP keep-alive probes find a peer that has gone without a word (a camera
// that lost power, a cable pulled): after 30 s of silence a probe every 10 s,
// and the connection ends after 3 unanswered, about a minute after the peer's
// last sign of life. That is sooner than the longest wait for a client (75 s
// for a kept-alive connection's next request), and it holds too while a
// handler works; a live peer answers a probe from its kernel, at the cost of
// two small packets a half-minute.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

// How often each loop looks at its connections' deadlines: a small part of
// the shortest limit, so that a deadline is kept to within about a
// hundredth of it, and never so often that an idle loop is kept busy.
Clock::duration sweep_interval(const ClientLimits& limits) {
    const auto shortest = std::min({limits.head, limits.keep_alive, limits.progress});
    return std::clamp<Clock::duration>(shortest / 120, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

// Options every accepted connection takes over from the listening socket (on
// Linux), which saves setting them on each: replies go out as soon as they
// are written, and a peer gone without a word is found.
void set_connection_options(tcp::acceptor& acceptor, beast::error_code& ec) {
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.set_option(asio::socket_base::keep_alive(true), ec);
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveIdleSeconds), ec);
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveIntervalSeconds), ec);
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepAliveProbes), ec);
}

std::string format_endpoint(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// Splits a request target into its decoded path and raw query; false when
// the target is not a valid origin-form, absolute-form or "*" target. The
// path is a view of the target itself unless it holds percent-escapes, which
// are resolved into `decoded`.
bool parse_target(std::string_view target, std::string& decoded, std::string_view& path, std::string_view& query) {
    std::string_view raw = target;
    if (raw.empty()) return false;
    if (raw[0] != '/' && raw != "*") {
        auto scheme_end = raw.find("://");
        if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
        auto path_start = raw.find_first_of("/?", scheme_end + 3);
        raw = path_start == std::string_view::npos ? std::string_view() : raw.substr(path_start);
    }
    auto q = raw.find('?');
    query = q == std::string_view::npos ? std::string_view() : raw.substr(q + 1);
    std::string_view escaped = raw.substr(0, q);
    if (escaped.find('%') == std::string_view::npos) {
        path = escaped;
        return true;
    }
    if (!decode_percent(escaped, decoded)) return false;
    path = decoded;
    return true;
}

// "Tue, 15 Dec 2026 11:39:47 GMT", formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local char text[64];
    thread_local size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached_second = now;
    }
    return {text, length};
}

void append_status_line(std::string& out, int status) {
    out.append("HTTP/1.1 "sv);
    append_number(out, status);
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.append(reason.data(), reason.size()).append("\r\n"sv);
}

// The reply's head and body, into `out`.
void serialize_reply(const ResponseWriter& w, bool head, bool close, bool http10_keep_alive, std::string& out) {
    const std::string& body = w.body();
    out.clear();
    out.reserve(256 + body.size());
    append_status_line(out, w.status() == 0 ? 200 : w.status());
    out.append(w.header_lines());
    if (close) out.append("Connection: close\r\n"sv);
    else if (http10_keep_alive) out.append("Connection: keep-alive\r\n"sv);
    out.append("Date: "sv).append(http_date()).append("\r\n"sv);
    out.append("Content-Length: "sv);
    append_number(out, body.size());
    out.append("\r\n\r\n"sv);
    if (!head) out.append(body);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    class Session;
    struct Loop;

    Impl(std::string address, Handler handler, ClientLimits limits, HeadBudget& head_budget);

    static std::vector<std::unique_ptr<Loop>> make_loops(unsigned n);
    // Connections are handed to the loops in turn as they are accepted.
    Loop& next_loop();

    MaybeError listen();
    MaybeError listen_on(int fd);
    awaitable<void> accept_loop();
    // Ends serving with `why` as the server's error.
    void fail_accepting(std::string_view why);
    // Serves a connection accepted onto `loop`.
    void start_session(Loop& loop, Socket socket, const tcp::endpoint& peer);
    // Has every loop close connections that `who` names, for room to accept.
    void make_room(GiveWay who);
    // Looks at the loop's connections every sweep_every until it ends.
    void sweep(Loop& loop);
    // Sweeps again where a shutdown had stopped the sweeps: a connection
    // came after all, with a deadline to keep.
    void keep_sweeping(Loop& loop);
    static void stop_sweeping(Loop& loop);
    void shutdown();

    std::string address;
    Handler handler;
    const ClientLimits limits;
    HeadBudget& head_budget;
    const Clock::duration sweep_every;
    std::vector<std::unique_ptr<Loop>> loops;
    size_t next_loop_at = 0;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    tcp::acceptor acceptor;
    std::atomic<bool> shutting_down{false};
    MaybeError accept_error;
    // Last, so that it is asked no more before the rest goes.
    DescriptorRoom::Member room_member{[this](GiveWay who) { make_room(who); }};
};

// A session is on its loop's list of sessions for as long as it runs, and on
// one of its lists of waiting sessions while it waits for its client (see
// Waiting).
struct AllSessions;
struct WaitingSessions;
template <class Tag>
using SessionHook = intrusive::list_base_hook<intrusive::tag<Tag>, intrusive::link_mode<intrusive::auto_unlink>>;

class Server::Impl::Session : public RequestSource,
                              public SessionHook<AllSessions>,
                              public SessionHook<WaitingSessions> {
public:
    // Counted open for as long as it lives, without a member for it (see
    // kSessionBudget).
    Session(std::shared_ptr<Impl> server, Loop& loop, Socket socket, std::string remote)
        : server_(std::move(server)), loop_(loop), socket_(std::move(socket)), remote_(std::move(remote)) {
        metrics::counts().open_connections.add(1);
    }
    ~Session() {
        release_head();
        metrics::counts().open_connections.add(-1);
    }

    // Serves the connection on its loop until it ends; the session lives as
    // long.
    static void start(std::shared_ptr<Session> self);

    // On the session's loop at a shutdown: closes the connection when it is
    // waiting for a request. One that has not had its first request yet has
    // a moment of grace: its client has just connected and is sending it.
    void close_if_idle() {
        if (waiting_ == Waiting::nothing) return;
        if (served_) {
            close();
        } else {
            deadline_ = std::min(deadline_, Clock::now() + kFirstRequestGrace);
            server_->keep_sweeping(loop_);
        }
    }
    // On the session's loop, at each sweep: ends a connection whose client
    // has let its deadline pass, and parks one that has been idle since the
    // sweep before (a client between two requests is idle only briefly);
    // true when it parked.
    bool look_at(Clock::time_point now) {
        if (now > deadline_) {
            close();
        } else if (waiting_ == Waiting::next_request && !parked_) {
            if (idle_at_last_look_) {
                park();
                return true;
            }
            idle_at_last_look_ = true;
        }
        return false;
    }
    // Ends the connection now: what the session waits for fails at once.
    void close() {
        beast::error_code ignored;
        socket_.close(ignored);
        deadline_ = Clock::time_point::max();
        wait_for(Waiting::nothing);
    }
    // When the client began its head, for a session waiting for one.
    Clock::time_point waiting_for_head_since() const { return deadline_ - server_->limits.head; }
    auto executor() { return socket_.get_executor(); }

    std::optional<std::string_view> header(std::string_view name) const override {
        const RequestHead::Field* field = head_.find(name);
        if (field == nullptr) return std::nullopt;
        return head_.value(*field);
    }

    awaitable<Body> read_body(size_t limit) override;

private:
    // Serves requests from the connection's start, or again from the next
    // request of a parked session, in a coroutine of its own; once that
    // ends, the session waits parked or ends.
    static void serve(std::shared_ptr<Session> self, bool first);
    awaitable<void> serve_requests(bool first);
    // A kept-alive connection that has waited a whole sweep for its next
    // request gives back its buffers and its coroutine, the most an idle connection
    // holds: the coroutine's wait is cancelled, and it ends; a plain wait,
    // which holds little more than the session, takes its place and serves
    // again once the client sends. A busy connection never pays for this.
    void park() {
        give_back_memory();
        parked_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
    }
    static void wait_parked(std::shared_ptr<Session> self);
    // Closes the connection once served.
    void end();
    // Before a wait for more of the head: a kept-alive session with nothing
    // of its next request received goes on its loop's idle list, one with
    // part of it on its list of heads, and the wait gets its deadline.
    void before_waiting_for_head();
    // From now on the client has `limit` to do its part, or the connection is
    // ended. Deadlines are set only where the session is about to wait, which
    // a busy connection seldom does.
    void expect_client_within(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
    // The wait is the service's own: no deadline.
    void expect_nothing() { deadline_ = Clock::time_point::max(); }
    // What the session waits for from its client, and so which of its
    // loop's lists of waiting sessions it is on.
    enum class Waiting : std::uint8_t {
        nothing,       // on neither: it is being served, or ends
        head,          // (the rest of) a request's head: on the list of heads
        next_request,  // kept alive, nothing of it received: on the idle list
    };
    // Every change of what the session waits for, and of its list, is made
    // here. A session keeps its place while it waits for the same thing, so
    // each list stays in the order the waits began.
    void wait_for(Waiting what);
    // All the memory of the connection's buffers, for an idle session, which
    // needs none of them. Moved out rather than assigned empty ones: a string
    // assigned a short one keeps its buffer.
    void give_back_memory() {
        buffer_.shrink_to_fit();
        std::exchange(head_, {});
        std::exchange(writer_, {});
        std::exchange(reply_, {});
    }
    // Sends what it can at once; false when the rest must wait for the peer.
    bool send_now(std::string_view data, size_t& sent);
    awaitable<void> send_rest(std::string_view data, size_t sent);
    awaitable<void> send(std::string_view data);
    // Readies the writer and the reply's buffer for the next request, giving
    // back what a large reply grew.
    void end_reply();
    // The reply to a request refused before its handler, into reply_.
    void make_refusal(int status, std::string_view text);
    awaitable<void> reply_bad_request(int status, std::string_view text);
    // Room in the read buffer for the next piece of a head, grown only as
    // the head comes and, past what a connection keeps anyway, within the
    // server's head budget; an error when there is none.
    size_t room_for_head(beast::error_code& ec);
    // The head budget's own: refuses the head (431) at once, as far as the
    // socket takes the reply, and closes the connection.
    static void refuse_head(void* session);
    // Gives the head's share of the budget back, for a session whose buffer
    // grew past what it keeps anyway: the head is complete, refused or gone.
    void release_head() {
        if (buffer_.capacity() <= kKeptBufferBytes) return;
        server_->head_budget.release(this);
        if (server_->head_budget.take_released(kReleasedHeadsToReturnAtOnce)) return_freed_pages();
    }
    bool body_left_unread() const { return !parser_->is_done() && !body_read_; }
    awaitable<void> drain_unread_body();

    std::shared_ptr<Impl> server_;
    Loop& loop_;
    Socket socket_;
    std::string remote_;
    beast::flat_buffer buffer_{server_->limits.head_bytes + kReadAhead};
    RequestHead head_;  // of the request being served
    std::optional<RequestParser> parser_;
    // The reply being made and its bytes, reused from request to request.
    ResponseWriter writer_;
    std::string reply_;
    // When the client's time for what the session waits for is up.
    Clock::time_point deadline_ = Clock::time_point::max();
    bool head_timed_ = false;  // the head's deadline is set
    bool served_ = false;  // a request has been answered
    bool close_ = false;
    bool continue_pending_ = false;
    bool body_read_ = false;
    bool parked_ = false;
    bool idle_at_last_look_ = false;
    Waiting waiting_ = Waiting::nothing;
};

// One event loop, run on a thread of its own, and the sessions it serves. A
// connection stays on the loop it was handed to when accepted, so its
// coroutine never needs a lock or a strand; all here but the context is
// touched on the loop's thread alone.
struct Server::Impl::Loop {
    template <class Tag>
    using List = intrusive::list<Session, intrusive::base_hook<SessionHook<Tag>>, intrusive::constant_time_size<false>>;

    // Closes up to `count` of the connections that have waited longest: the
    // idle ones, then, if `who` says so, those waiting for a head for longer
    // than `young`, which are spared: their clients have just connected or
    // begun, and are sending.
    void give_way(GiveWay who, size_t count, Clock::duration young) {
        for (; count > 0 && !idle.empty(); --count) idle.front().close();
        if (who != GiveWay::idle_then_heads) return;
        const Clock::time_point now = Clock::now();
        for (; count > 0 && !heads.empty() && now - heads.front().waiting_for_head_since() > young; --count) {
            heads.front().close();
        }
    }

    // Before the context, which ends the sessions it still holds when it goes.
    List<AllSessions> sessions;
    // Those waiting for their client, the longest waiting first.
    List<WaitingSessions> idle;
    List<WaitingSessions> heads;
    asio::io_context context{1};
    // Beats on the loop's thread whenever the watchdog asks: only while the loop turns.
    watchdog::Heartbeat heartbeat{[this] { asio::post(context, [this] { heartbeat.beat(); }); }};
    asio::steady_timer sweep_timer{context};
    bool sweeping = false;  // a sweep is due
    bool parked_in_last_sweep = false;
};

Server::Impl::Impl(std::string address, Handler handler, ClientLimits limits, HeadBudget& head_budget)
    : address(std::move(address)),
      handler(std::move(handler)),
      limits(limits),
      head_budget(head_budget),
      sweep_every(sweep_interval(limits)),
      loops(make_loops(std::max(1u, std::thread::hardware_concurrency()))),
      acceptor(loops.front()->context) {}

Server::Impl::Loop& Server::Impl::next_loop() { return *loops[next_loop_at++ % loops.size()]; }

std::vector<std::unique_ptr<Server::Impl::Loop>> Server::Impl::make_loops(unsigned n) {
    std::vector<std::unique_ptr<Loop>> out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(std::make_unique<Loop>());
        // A loop's event machinery (an epoll instance, an eventfd and a
        // timerfd) comes with its first socket. Made here, at start, it
        // cannot fail later, when descriptors have run out just as a loop's
        // first connection is accepted: that would throw out of the accept
        // loop and leave the server no longer accepting.
        Socket first_socket(out.back()->context);
    }
    return out;
}

bool Server::Impl::Session::send_now(std::string_view data, size_t& sent) {
    // Most replies fit the socket's send buffer: written at once, they need
    // no trip through the event loop. The socket does not block.
    beast::error_code ec;
    sent = asio::write(socket_, asio::buffer(data), ec);
    if (ec == asio::error::would_block) return false;
    if (ec) close_ = true;
    return true;
}

// What did not fit is written as the peer makes room, which it must do
// within the progress limit each time.
awaitable<void> Server::Impl::Session::send_rest(std::string_view data, size_t sent) {
    while (sent < data.size()) {
        expect_client_within(server_->limits.progress);
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data) + sent, use_tuple);
        sent += n;
        if (ec) {
            close_ = true;
            break;
        }
    }
    expect_nothing();
}

awaitable<void> Server::Impl::Session::send(std::string_view data) {
    if (size_t sent = 0; !send_now(data, sent)) co_await send_rest(data, sent);
}

void Server::Impl::Session::end_reply() {
    writer_.reset();
    reply_.clear();
    give_back_if_grown(reply_);
}

void Server::Impl::Session::make_refusal(int status, std::string_view text) {
    writer_.set_header("Content-Type", "text/plain; charset=utf-8");
    writer_.write_header(status);
    writer_.write(text);
    serialize_reply(writer_, false, true, false, reply_);
}

awaitable<void> Server::Impl::Session::reply_bad_request(int status, std::string_view text) {
    make_refusal(status, text);
    co_await send(reply_);
    end_reply();
    close_ = true;
}

size_t Server::Impl::Session::room_for_head(beast::error_code& ec) {
    ec = {};
    const size_t size = buffer_.size();
    if (buffer_.capacity() > size) return std::min(buffer_.capacity() - size, kHeadStep);
    const size_t grown = std::min(size + std::clamp<size_t>(size, 512, kHeadStep), buffer_.max_size());
    if (grown == size) {
        ec = bhttp::error::buffer_overflow;
        return 0;
    }
    if (grown > kKeptBufferBytes && !server_->head_budget.grow({this, &Session::refuse_head, executor()}, grown)) {
        ec = bhttp::error::header_limit;
        return 0;
    }
    resize_exactly(buffer_, grown);
    return grown - size;
}

void Server::Impl::Session::refuse_head(void* session) {
    Session& self = *static_cast<Session*>(session);
    self.make_refusal(431, kHeadTooLarge);
    size_t sent = 0;
    self.send_now(self.reply_, sent);
    self.end_reply();
    // The head's memory goes now, not once the coroutine has ended.
    self.release_head();
    self.buffer_.clear();
    self.buffer_.shrink_to_fit();
    self.close();
}

awaitable<Body> Server::Impl::Session::read_body(size_t limit) {
    Body body;
    if (body_read_) co_return body;
    body_read_ = true;
    if (continue_pending_) {
        continue_pending_ = false;
        co_await send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto& parser = *parser_;
    // Read one byte past the limit at most, to tell a body of exactly the
    // limit from a longer one. A declared length is read in one piece.
    const auto length = parser.content_length();
    const size_t wanted = length ? static_cast<size_t>(std::min<std::uint64_t>(*length, limit + 1)) : limit + 1;
    if (length) body.data.reserve(wanted);
    // The body is received in pieces as large as it is, up to what a
    // connection keeps anyway: a small body in one receive, where the room
    // the head left would take it a few hundred bytes at a time.
    const size_t piece = std::min(wanted, kKeptBufferBytes);
    if (buffer_.capacity() - buffer_.size() < piece) resize_exactly(buffer_, buffer_.size() + piece);
    while (!parser.is_done() && body.data.size() <= limit) {
        size_t have = body.data.size();
        size_t chunk = length ? std::max<size_t>(wanted - have, 1) : std::min<size_t>(limit + 1 - have, 16 << 10);
        body.data.resize(have + chunk);
        parser.body_to(body.data.data() + have, chunk);
        // What has arrived already is taken at once; only a body still on
        // its way is waited for.
        beast::error_code ec;
        bhttp::read_some(socket_, buffer_, parser, ec);
        if (ec == asio::error::would_block) {
            expect_client_within(server_->limits.progress);
            std::tie(ec, std::ignore) = co_await bhttp::async_read_some(socket_, buffer_, parser, use_tuple);
            expect_nothing();
        }
        body.data.resize(have + chunk - parser.body_room());
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) {
            bool early_end = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                             ec == asio::error::eof;
            body.error = early_end ? BodyCutShort() : Error(ec.message());
            close_ = true;
            co_return body;
        }
    }
    if (body.data.size() > limit) {
        body.data.resize(limit);
        body.error = BodyTooLarge();
        close_ = true;
    }
    co_return body;
}

awaitable<void> Server::Impl::Session::drain_unread_body() {
    if (continue_pending_) {  // the peer still waits for permission to send it
        close_ = true;
        co_return;
    }
    // Past the limit, or on a failure, the read marks the connection to close.
    co_await read_body(kDrainLimit);
}

void Server::Impl::Session::wait_for(Waiting what) {
    if (what == waiting_) return;
    if (SessionHook<WaitingSessions>::is_linked()) SessionHook<WaitingSessions>::unlink();
    idle_at_last_look_ = false;
    waiting_ = what;
    if (what == Waiting::head) loop_.heads.push_back(*this);
    if (what == Waiting::next_request) loop_.idle.push_back(*this);
}

void Server::Impl::Session::before_waiting_for_head() {
    if (head_timed_) return;
    // A later request must begin within the keep-alive limit, and its head
    // be complete within the head limit of its first byte.
    const bool nothing_yet = buffer_.size() == 0 && !parser_;
    wait_for(nothing_yet ? Waiting::next_request : Waiting::head);
    expect_client_within(nothing_yet ? server_->limits.keep_alive : server_->limits.head);
    head_timed_ = !nothing_yet;
}

// Serves the connection's requests one after another, until one ends it.
// One coroutine for them all: a coroutine per request would cost a frame
// and a trip through its start and end on every request.
awaitable<void> Server::Impl::Session::serve_requests(bool first) {
    // On the loop's own thread: its lists are touched on no other.
    if (first) loop_.sessions.push_back(*this);
    for (;; first = false) {
        // A connection that a shutdown found busy ends here rather than waiting
        // for a request that may never come.
        if (served_ && server_->shutting_down) co_return;
        give_back_if_grown(buffer_);
        head_.clear();
        parser_.reset();
        body_read_ = false;
        continue_pending_ = false;

        // What has come of the head is parsed, and what more is there read,
        // without the layers of an asynchronous read. The parser is set up
        // once the request's first bytes are in: a connection that has sent
        // nothing yet holds none. A new connection's head must be complete
        // within the head limit of its start.
        head_timed_ = first;
        if (first) {
            wait_for(Waiting::head);
            expect_client_within(server_->limits.head);
        }
        // Started after a shutdown walked its loop: served like a connection
        // accepted before it, its client is sending its first request.
        if (first && server_->shutting_down) close_if_idle();
        beast::error_code ec;
        // What the parser has not been given yet: what came after the last
        // request, then each piece as it comes; and what it has taken of the
        // head, whose lines it takes as they come until the head comes in
        // pieces.
        size_t unseen = buffer_.size();
        size_t head_taken = 0;
        for (;;) {
            if (buffer_.size() > 0) {
                if (!parser_) {
                    parser_.emplace(head_);
                    parser_->body_limit(boost::none);  // handlers set their own limits
                }
                // The parser's limit is on what it has not taken: the whole
                // head's limit is what is left of it.
                parser_->header_limit(static_cast<std::uint32_t>(server_->limits.head_bytes - head_taken));
                const size_t taken = parser_->put_head(buffer_.data(), unseen, ec);
                buffer_.consume(taken);
                head_taken += taken;
                if (ec != bhttp::error::need_more) break;  // read, or refused
            }
            const size_t held = buffer_.capacity();
            const size_t room = room_for_head(ec);
            if (ec) break;
            // A head that has grown within the budget lets the loop's other
            // work go first: among it the refusal of a larger head that the
            // growth had to choose, which frees that head's memory before
            // this one, on its way in, takes more.
            if (buffer_.capacity() > std::max(held, kKeptBufferBytes)) co_await asio::post(executor(), use_tuple);
            unseen = socket_.receive(buffer_.prepare(room), 0, ec);
            buffer_.commit(unseen);
            if (ec == asio::error::would_block) {
                // On a kept-alive connection the next request mostly comes
                // after this reply has gone. The wait for word of it holds no
                // buffer, so that a connection that waits long can give its
                // buffers back.
                before_waiting_for_head();
                std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
                // Parked meanwhile: the wait goes on without this coroutine.
                if (parked_ && ec == asio::error::operation_aborted) co_return;
                parked_ = false;  // what was waited for came before the parking
                if (waiting_ == Waiting::next_request) wait_for(Waiting::nothing);
            }
            if (ec == asio::error::eof) {
                ec = parser_ && parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
            }
            if (ec) break;
        }
        wait_for(Waiting::nothing);
        expect_nothing();
        release_head();
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await reply_bad_request(431, kHeadTooLarge);
            } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
                       ec != bhttp::error::partial_message) {
                co_await reply_bad_request(400, "400 Bad Request");
            }
            co_return;
        }

        if (const int refusal = parser_->framing_refusal()) {
            co_await reply_bad_request(refusal, refusal == 501 ? "501 Not Implemented" : "400 Bad Request");
            co_return;
        }

        const std::string_view method = head_.method();
        const std::string_view target = head_.target();
        std::string decoded_path;
        std::string_view path, query;
        if (!parse_target(target, decoded_path, path, query) || !head_.host_is_valid()) {
            co_await reply_bad_request(400, "400 Bad Request");
            co_return;
        }
        if (const RequestHead::Field* expect = head_.find(bhttp::field::expect)) {
            const std::string_view value = head_.value(*expect);
            continue_pending_ = beast::iequals(beast::string_view(value.data(), value.size()), "100-continue") && head_.version >= 11;
        }

        Request request(*this, method, target, path, query, remote_);
        try {
            co_await server_->handler(request, writer_);
        } catch (const std::exception& e) {
            // A failing handler ends its own connection only.
            log::write_all(STDERR_FILENO, std::string(log::priority_prefix(log::Level::error)) + "http: panic serving " +
                                              remote_ + ": " + e.what() + "\n");
            co_return;
        }

        if (!close_ && !writer_.closes() && body_left_unread()) co_await drain_unread_body();
        bool keep_alive = parser_->keep_alive();
        bool close = close_ || writer_.closes() || !keep_alive || server_->shutting_down.load();
        serialize_reply(writer_, method == "HEAD", close, !close && head_.version == 10, reply_);
        // The usual reply goes out at once, without the cost of a coroutine.
        if (size_t sent = 0; !send_now(reply_, sent)) co_await send_rest(reply_, sent);
        end_reply();
        served_ = true;
        if (close || close_) co_return;
    }
}

void Server::Impl::Session::start(std::shared_ptr<Session> self) {
    static_assert(sizeof(Session) <= kSessionBudget, "a session outgrows what an idle connection may hold");
    serve(std::move(self), true);
}

void Server::Impl::Session::serve(std::shared_ptr<Session> self, bool first) {
    // The coroutine serves, and what it ends with is done by its completion,
    // which holds the session: no frame of its own for either.
    Session& session = *self;
    asio::co_spawn(session.executor(), session.serve_requests(first),
                   [self = std::move(self)](std::exception_ptr thrown) mutable {
                       if (self->parked_ && !thrown) {
                           wait_parked(std::move(self));
                       } else {
                           self->end();
                       }
                   });
}

void Server::Impl::Session::wait_parked(std::shared_ptr<Session> self) {
    Session& session = *self;
    auto resume = [self = std::move(self)](beast::error_code ec) mutable {
        // Closed meanwhile (its deadline passed, a shutdown, room made for
        // new connections), or its client has sent.
        self->parked_ = false;
        self->wait_for(Waiting::nothing);
        if (ec) {
            self->end();
        } else {
            serve(std::move(self), false);
        }
    };
    session.socket_.async_wait(tcp::socket::wait_read, std::move(resume));
}

void Server::Impl::Session::end() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    SessionHook<AllSessions>::unlink();
    wait_for(Waiting::nothing);
    // The last connection of a loop that is shutting down ends its sweeps.
    if (server_->shutting_down && loop_.sessions.empty()) Impl::stop_sweeping(loop_);
}

MaybeError Server::Impl::listen() {
    const auto colon = address.rfind(':');
    const std::string_view host = std::string_view(address).substr(0, colon);
    const std::string_view port_text = colon == std::string::npos ? "" : std::string_view(address).substr(colon + 1);
    unsigned short port = 0;
    const char* const port_end = port_text.data() + port_text.size();
    const auto [parsed_to, port_error] = std::from_chars(port_text.data(), port_end, port);
    if (port_text.empty() || port_error != std::errc() || parsed_to != port_end)
        return Error("listen tcp " + address + ": invalid port");
    // The IPv4 wildcard listens on both protocols through one IPv6 socket
    // where the system has IPv6; elsewhere on IPv4 alone.
    const bool wildcard = host.empty() || host == "0.0.0.0";
    beast::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    if (!wildcard) endpoint.address(asio::ip::make_address(host, ec));
    if (ec) return Error("listen tcp " + address + ": invalid address");
    auto fail = [&](const char* op) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return Error("listen tcp " + address + ": " + op + ": " + errno_text(ec.value()));
    };

    acceptor.open(endpoint.protocol(), ec);
    if (ec && wildcard) {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail("socket");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    set_connection_options(acceptor, ec);
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return std::nullopt;
}

MaybeError Server::Impl::listen_on(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return Error("listen tcp " + address + ": inherited socket: " + errno_text(errno));
    }
    beast::error_code ec;
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) return Error("listen tcp " + address + ": inherited socket: " + errno_text(ec.value()));
    set_connection_options(acceptor, ec);  // as listen() sets them
    return std::nullopt;
}

awaitable<void> Server::Impl::accept_loop() {
    const auto self = shared_from_this();  // the server lives as long as its accept loop
    asio::steady_timer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    // Who gives way when no descriptor is free: the idle first, and those
    // waiting for a head only when that did not make room.
    GiveWay give_way = GiveWay::idle;
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    for (;;) {
        std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (shutting_down) co_return;
        // Every connection waiting is taken at once: in a burst of new
        // connections the listen queue is emptied each time this loop comes
        // round, rather than one connection per turn, which lets it overflow.
        bool accepted = false;
        while (!ec && !shutting_down) {
            Loop& loop = next_loop();
            Socket socket(loop.context);
            tcp::endpoint peer;  // from the accept itself, which knows it
            acceptor.accept(socket, peer, ec);
            if (!ec) start_session(loop, std::move(socket), peer);
            accepted = accepted || !ec;
        }
        // A shutdown that came while taking them ends accepting, whatever
        // the last accept said.
        if (shutting_down) co_return;
        if (accepted || ec == asio::error::would_block) {
            delay = std::chrono::milliseconds(5);
            give_way = GiveWay::idle;
        }
        if (ec == asio::error::would_block) continue;
        // Clients that are idle, or slow to send a head, must not keep a new
        // one out: without a descriptor free, those that have waited longest
        // make room, on every server of the process.
        const bool out_of_descriptors =
            ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
        if (out_of_descriptors) {
            DescriptorRoom::ask(give_way);
            give_way = GiveWay::idle_then_heads;
        }
        // Running out of descriptors or memory passes; wait and try again.
        if (out_of_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec == asio::error::connection_aborted) {
            backoff.expires_after(delay);
            co_await backoff.async_wait(use_tuple);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        fail_accepting(ec.message());
        co_return;
    }
}

void Server::Impl::fail_accepting(std::string_view why) {
    accept_error = Error("accept tcp " + address + ": " + std::string(why));
    shutdown();
}

void Server::Impl::start_session(Loop& loop, Socket socket, const tcp::endpoint& peer) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);  // direct reads and writes never wait
    Session::start(std::make_shared<Session>(shared_from_this(), loop, std::move(socket), format_endpoint(peer)));
}

void Server::Impl::make_room(GiveWay who) {
    // A head younger than a shutdown's grace is spared, as a shutdown spares
    // a new connection's first request.
    for (auto& loop : loops) {
        asio::post(loop->context, [&loop = *loop, who] { loop.give_way(who, kClosedForRoom, kFirstRequestGrace); });
    }
}

void Server::Impl::sweep(Loop& loop) {
    loop.sweeping = true;
    loop.sweep_timer.expires_after(sweep_every);
    loop.sweep_timer.async_wait([this, &loop](beast::error_code ec) {
        if (ec) return;  // stopped, and perhaps started again since
        const Clock::time_point now = Clock::now();
        // The coroutines of the sessions parked last time have ended since.
        const bool parked_ended = loop.parked_in_last_sweep;
        loop.parked_in_last_sweep = false;
        // A session that a look closes stays on the list until its coroutine
        // runs again, later.
        for (Session& session : loop.sessions) loop.parked_in_last_sweep |= session.look_at(now);
        // What served them, or large heads that are done with, stays with
        // the process otherwise, however long the connections then wait. A
        // busy server parks nothing.
        if (parked_ended || head_budget.take_released(kReleasedHeadsToReturn)) return_freed_pages();
        if (!shutting_down || !loop.sessions.empty()) {
            sweep(loop);
        } else {
            loop.sweeping = false;
        }
    });
}

void Server::Impl::keep_sweeping(Loop& loop) {
    if (!loop.sweeping) sweep(loop);
}

void Server::Impl::stop_sweeping(Loop& loop) {
    loop.sweeping = false;
    loop.sweep_timer.cancel();
}

void Server::Impl::shutdown() {
    if (shutting_down.exchange(true)) return;
    // The server is marked before the loops are walked: a session that
    // starts on its loop after the walk sees the mark and takes the same
    // moment of grace for its first request. Each walk is queued before the
    // loops may run out of work below: a loop that ran out first would never
    // run its walk, which holds the server.
    for (auto& loop : loops) {
        asio::post(loop->context, [self = shared_from_this(), &loop = *loop] {
            for (Session& session : loop.sessions) session.close_if_idle();
            if (loop.sessions.empty()) stop_sweeping(loop);
        });
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor.close(ignored);
        // Each loop ends once its connections have.
        for (auto& guard : self->keep_running) guard.reset();
    });
}

Server::Server(std::string address, Handler handler, ClientLimits limits, HeadBudget& head_budget)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(handler), limits, head_budget)) {}

Server::~Server() = default;

MaybeError Server::listen() { return impl_->listen(); }

MaybeError Server::listen_on(int fd) { return impl_->listen_on(fd); }

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }

MaybeError Server::serve() {
    for (auto& loop : impl_->loops) {
        impl_->keep_running.push_back(asio::make_work_guard(loop->context));
        impl_->sweep(*loop);
    }
    // Whatever ends the accept loop by a throw ends serving too, with the
    // server's error, as a failed accept does.
    asio::co_spawn(impl_->loops.front()->context, impl_->accept_loop(), [impl = impl_](std::exception_ptr thrown) {
        if (!thrown) return;
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            impl->fail_accepting(e.what());
        } catch (...) {
            impl->fail_accepting("unknown exception");
        }
    });
    std::vector<std::thread> workers;
    for (size_t i = 1; i < impl_->loops.size(); ++i) workers.emplace_back([this, i] { impl_->loops[i]->context.run(); });
    impl_->loops.front()->context.run();
    for (auto& t : workers) t.join();
    if (impl_->accept_error) return impl_->accept_error;
    return ServerClosed();
}

void Server::shutdown() { impl_->shutdown(); }

}  // namespace nodra::http
