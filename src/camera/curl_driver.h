#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>

// Runs libcurl transfers without holding a thread per transfer: one multi
// handle on one thread of its own drives every transfer of the process.
namespace nodra::camera::curl {

// How a transfer ended: libcurl's result for it, or the failure of the multi
// handle that drove it, which ends every transfer under way at once.
struct TransferResult {
    CURLcode code = CURLE_OK;     // CURLE_OK when the driver failed first
    CURLMcode driver = CURLM_OK;  // the failure of curl_multi_perform or curl_multi_poll
    bool ok() const { return code == CURLE_OK && driver == CURLM_OK; }
};

// Called once, on the transfer thread, with the transfer's result.
using TransferCallback = boost::asio::any_completion_handler<void(TransferResult)>;

// Hands `easy` to the transfer thread, which starts it at once; after
// stop_transfers() it fails at once.
void start_transfer(CURL* easy, TransferCallback on_done);

// Ends every transfer under way as aborted (CURLE_ABORTED_BY_CALLBACK) and
// the transfer thread, and waits for it. Call once the service has stopped.
void stop_transfers();

// Performs the transfer configured on `easy`, which must stay alive and
// untouched until completion. The handler runs on its own executor, which is
// kept from running out of work meanwhile. Signature: void(TransferResult).
template <class CompletionToken>
auto async_perform(CURL* easy, CompletionToken&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<CompletionToken, void(TransferResult)>(
        [](auto handler, CURL* easy) {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            // The work guard is released when the callback is destroyed, after the handler has been queued.
            start_transfer(easy, [handler = std::move(handler), work = std::move(work)](TransferResult result) mutable {
                asio::post(asio::append(std::move(handler), result));
            });
        },
        token, easy);
}

}  // namespace nodra::camera::curl
