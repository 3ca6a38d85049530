#include "camera/capture.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "camera/alarm_document.h"
#include "camera/alarm_time.h"
#include "camera/capture_file.h"
#include "camera/plate_receiver.h"
#include "camera/plate_sender.h"
#include "core/log.h"
#include "core/metrics.h"

namespace nodra::camera {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAlarmTarget = "/SendAlarmData";
constexpr std::string_view kScanTarget = "/rtscan";
constexpr auto kScanWait = std::chrono::seconds(3);

CaptureFile& capture_file() {
    static CaptureFile file("cam.cml");
    return file;
}

void log_read_failure(const Error& err) { log::plain({"Error reading body: ", err.text()}); }

// The alarm push: log the alarm's values and forward its plate read. Stops
// early, with a record saying why, when the document lacks what it needs.
asio::awaitable<void> handle_alarm(const std::string& body) {
    tvt::Config alarm;
    if (auto err = tvt::decode(body, alarm)) {
        log_read_failure(*err);
        co_return;
    }
    log::info().msg({"SmartType: ", alarm.SmartType.Text});

    auto seconds = alarm_seconds(alarm.CurrentTime.Text);
    if (auto* err = std::get_if<Error>(&seconds)) {
        log_read_failure(*err);
        co_return;
    }
    std::int64_t when = std::get<std::int64_t>(seconds);
    log::write_all(STDOUT_FILENO, std::to_string(when) + "\n");
    std::string current_time = render_local_time(when);
    log::info().msg({"CurrentTime: ", current_time});
    log::info().msg({"Mac: ", alarm.Mac.Text});
    log::info().msg({"Sn: ", alarm.Sn.Text});
    log::info().msg({"PlateCount: ", alarm.PlateCount.Text});

    const auto& items = alarm.ListInfo.Item;
    for (size_t i = 0; i < 2; ++i) {
        if (items.size() <= i) {
            log_read_failure(Error("the alarm has " + std::to_string(items.size()) +
                                   " plate items, two are needed; no plate is forwarded"));
            co_return;
        }
        log::info().msg({"Plate: ", items[i].PlateNumber.Text});
    }

    PlateEvent event = {
        {"SmartType", alarm.SmartType.Text}, {"CurrentTime", current_time},       {"Mac", alarm.Mac.Text},
        {"Sn", alarm.Sn.Text},               {"PlateCount", alarm.PlateCount.Text}, {"Plate", items[1].PlateNumber.Text},
    };
    // Delivered or not, the camera's reply is the same; a plate that was not
    // delivered is lost, so it leaves one record saying where it was going and why.
    auto err = co_await SendPlate(event);
    (err ? metrics::counts().plates_not_delivered : metrics::counts().plates_sent).add();
    if (err) {
        log::error().str("receiver", plate_receiver_url()).err("error", &*err).msg("Plate not delivered");
    }
}

}  // namespace

MaybeError open_capture_file() { return capture_file().open(); }

asio::awaitable<void> RequestAll(http::Request& r, http::ResponseWriter& w) {
    // The camera's requests have no request log: they are counted here.
    const metrics::Observed observed(metrics::counts().catch_all, w);
    {
        http::Body body = co_await r.read_body(http::kBodyLimit);
        MaybeError err = body.error;
        if (!err) {
            err = co_await capture_file().store(body.data);
            (err ? metrics::counts().captures_failed : metrics::counts().captures_stored).add();
        }
        if (err) {
            log_read_failure(*err);
            // A body that was read but could not be captured: the camera
            // hears of it, but its alarm's plate is not lost with it.
            if (!body.error && r.target() == kAlarmTarget) co_await handle_alarm(body.data);
            http::write_error(w, 400, "can't read body");
            co_return;
        }
        log::Batch records;  // the request's records, written together
        log::info(&records)
            .str("IP", r.remote_address())
            .str("method", r.method())
            .str("uri", r.target())
            .msg({"Request: ", std::to_string(body.data.size())});
        if (r.target() == kAlarmTarget) {
            records.flush();
            co_await handle_alarm(body.data);
            co_return;
        }
        if (r.target() != kScanTarget) co_return;
        log::info(&records).msg({"Body: ", body.data});
    }  // a scan's records are written, and its body let go, before its wait
    asio::steady_timer wait(co_await asio::this_coro::executor, kScanWait);
    {
        const metrics::Held waiting(metrics::counts().scans_waiting);
        co_await wait.async_wait(asio::use_awaitable);
    }
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.write("code=0000");
}

}  // namespace nodra::camera
