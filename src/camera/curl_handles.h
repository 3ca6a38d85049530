#pragma once

#include <curl/curl.h>

#include <memory>

// Owners of libcurl's handles, so that every handle is released on every way out.
namespace nodra::camera::curl {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using SlistHandle = std::unique_ptr<curl_slist, SlistCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// New handles, made after libcurl's one-time global set-up; null when the
// set-up or the allocation fails.
EasyHandle make_easy();
MultiHandle make_multi();

}  // namespace nodra::camera::curl
