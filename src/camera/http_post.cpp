#include "camera/http_post.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "camera/curl_driver.h"
#include "camera/curl_handles.h"
#include "core/log.h"

namespace nodra::camera {
namespace asio = boost::asio;

namespace {

// The outbound client's settings.
constexpr long kExchangeLimitMs = 10'000;  // connecting, sending, the reply's header and body
constexpr long kConnectLimitMs = 5'000;
constexpr long kKeepAliveProbeSeconds = 90;
constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "nodra-server/" NODRA_SERVER_VERSION;
constexpr const char* kProtocols = "http,https";
// The most of a reply's body that is read, counted after decoding (gzip
// included): a receiver's reply is only logged, and one that never ends, or
// inflates a small reply to gigabytes, would otherwise fill the memory and
// the log. Reading stops at the first byte past it.
constexpr size_t kReplyBodyLimit = 1'048'576;

// What libcurl reports of one exchange while it runs on the transfer thread.
struct Exchange {
    char error[CURL_ERROR_SIZE] = {};
    std::string body;
    bool body_too_large = false;
    // The status text ("200 OK") of the reply whose header is being read.
    std::string status;
    bool in_header = false;
    // How many replies other than 1xx had their header arrive whole, and the
    // status text of the last of them.
    long complete_headers = 0;
    std::string final_status;
};

// Taking less than it is given makes libcurl end the transfer at once.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (n > kReplyBodyLimit - exchange.body.size()) {
        exchange.body_too_large = true;
        return 0;
    }
    exchange.body.append(data, n);
    return n;
}

// libcurl hands over every header it reads line by line: those of 1xx replies
// and of followed redirects too, and after a chunked body its trailers.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
        exchange.status = line;
        exchange.in_header = true;
    } else if (exchange.in_header && (line == "\r\n" || line == "\n")) {
        exchange.in_header = false;
        if (!exchange.status.starts_with('1')) {
            ++exchange.complete_headers;
            exchange.final_status = exchange.status;
        }
    }
    return size * count;
}

// The request's own headers: an Idempotency-Key when given, and the removal
// of headers libcurl adds by default that the request must not carry: the
// form Content-Type of a POST body, "Expect: 100-continue" and "Accept: */*".
curl::SlistHandle request_headers(std::string_view idempotency_key) {
    std::vector<std::string> headers = {"Content-Type:", "Expect:", "Accept:"};
    if (!idempotency_key.empty()) headers.push_back("Idempotency-Key: " + std::string(idempotency_key));
    curl::SlistHandle list;
    for (const std::string& header : headers) {
        // The first call makes the list; later calls append and return its head.
        curl_slist* head = curl_slist_append(list.get(), header.c_str());
        if (head == nullptr) return {};
        if (!list) list.reset(head);
    }
    return list;
}

CURLcode configure(CURL* transfer, CURLU* url, curl_slist* headers, std::string_view body, Exchange& exchange) {
    const CURLcode results[] = {
        // The client.
        curl_easy_setopt(transfer, CURLOPT_TIMEOUT_MS, kExchangeLimitMs),
        curl_easy_setopt(transfer, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs),
        curl_easy_setopt(transfer, CURLOPT_TCP_KEEPALIVE, 1L),
        curl_easy_setopt(transfer, CURLOPT_TCP_KEEPIDLE, kKeepAliveProbeSeconds),
        curl_easy_setopt(transfer, CURLOPT_TCP_KEEPINTVL, kKeepAliveProbeSeconds),
        curl_easy_setopt(transfer, CURLOPT_PROXY, ""),  // never taken from the environment
        curl_easy_setopt(transfer, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
        curl_easy_setopt(transfer, CURLOPT_PROTOCOLS_STR, kProtocols),
        curl_easy_setopt(transfer, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols),
        // libcurl's default redirect rule is the one wanted: 301, 302 and 303
        // turn the POST into a GET without body, 307 and 308 repeat it.
        curl_easy_setopt(transfer, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(transfer, CURLOPT_MAXREDIRS, kMaxRedirects),
        curl_easy_setopt(transfer, CURLOPT_ACCEPT_ENCODING, "gzip"),
        curl_easy_setopt(transfer, CURLOPT_USERAGENT, kUserAgent),
        curl_easy_setopt(transfer, CURLOPT_HTTPHEADER, headers),
        // The multi handle that runs every transfer keeps connections and
        // host names for reuse; a client of its own per exchange reuses
        // neither. The connection is closed once the exchange ends rather
        // than left idle, since nothing would ever use it again.
        curl_easy_setopt(transfer, CURLOPT_FRESH_CONNECT, 1L),
        curl_easy_setopt(transfer, CURLOPT_FORBID_REUSE, 1L),
        curl_easy_setopt(transfer, CURLOPT_DNS_CACHE_TIMEOUT, 0L),
        // Transfers run on a thread of their own: no signals for time limits.
        curl_easy_setopt(transfer, CURLOPT_NOSIGNAL, 1L),
        // The request. An empty body still needs a non-null pointer, or
        // libcurl would ask a read callback for it.
        curl_easy_setopt(transfer, CURLOPT_CURLU, url),
        curl_easy_setopt(transfer, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()),
        curl_easy_setopt(transfer, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
        // What comes back.
        curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, exchange.error),
        curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, on_body),
        curl_easy_setopt(transfer, CURLOPT_WRITEDATA, &exchange),
        curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(transfer, CURLOPT_HEADERDATA, &exchange),
    };
    for (CURLcode result : results) {
        if (result != CURLE_OK) return result;
    }
    return CURLE_OK;
}

std::string failure_text(curl::TransferResult result, const Exchange& exchange) {
    if (result.driver != CURLM_OK) return std::string("the transfer loop failed: ") + curl_multi_strerror(result.driver);
    if (exchange.body_too_large) return "the body is longer than " + std::to_string(kReplyBodyLimit) + " bytes";
    return exchange.error[0] != '\0' ? exchange.error : curl_easy_strerror(result.code);
}

SendResult failed(std::string_view format, const Error& cause) { return SendResult{{}, Error::wrap(format, cause)}; }

}  // namespace

asio::awaitable<SendResult> sendRequest(std::string_view endpoint, std::string_view method, std::string_view body,
                                        std::string_view idempotency_key) {
    constexpr std::string_view kCreate = "can't create request: %w";
    if (method != "POST") co_return failed(kCreate, Error("unsupported method \"" + std::string(method) + "\""));

    Exchange exchange;
    curl::SlistHandle headers = request_headers(idempotency_key);
    curl::UrlHandle url(curl_url());
    // Declared last so that it is released before what it points to.
    curl::EasyHandle transfer = curl::make_easy();
    if (!headers || !url || !transfer) co_return failed(kCreate, Error("libcurl could not set up a transfer"));
    const std::string target(endpoint);
    if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0); parsed != CURLUE_OK) {
        co_return failed(kCreate, Error("parse \"" + target + "\": " + curl_url_strerror(parsed)));
    }
    if (CURLcode set = configure(transfer.get(), url.get(), headers.get(), body, exchange); set != CURLE_OK) {
        co_return failed(kCreate, Error(curl_easy_strerror(set)));
    }

    const curl::TransferResult result = co_await curl::async_perform(transfer.get(), asio::use_awaitable);

    long redirects = 0;
    curl_easy_getinfo(transfer.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    // The final reply's header has arrived when one header more than the
    // redirects followed came in whole; past the redirect limit the last
    // header is that of a redirect that was not followed, and no final reply
    // exists.
    const bool header_arrived =
        result.ok() || (result.code != CURLE_TOO_MANY_REDIRECTS && exchange.complete_headers > redirects);
    if (!header_arrived) {
        // No URL was taken up when the transfer never got under way.
        const char* last_url = nullptr;
        curl_easy_getinfo(transfer.get(), CURLINFO_EFFECTIVE_URL, &last_url);
        const std::string posted_to = last_url != nullptr && *last_url != '\0' ? last_url : target;
        co_return failed("can't send request: %w",
                         Error("Post \"" + posted_to + "\": " + failure_text(result, exchange)));
    }
    long code = 0;
    curl_easy_getinfo(transfer.get(), CURLINFO_RESPONSE_CODE, &code);
    log::debug().msg({"Status: ", exchange.final_status});
    log::debug().msg({"Status: ", std::to_string(code)});
    if (!result.ok()) {
        SendResult unread = failed("can't read body: %w", Error(failure_text(result, exchange)));
        unread.answered = true;
        co_return unread;
    }
    co_return SendResult{std::move(exchange.body), std::nullopt, true};
}

void stop_posting() { curl::stop_transfers(); }

}  // namespace nodra::camera
