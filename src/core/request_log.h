#pragma once

#include <string>

#include "core/http.h"
#include "core/metrics.h"

// The request log: one info record for each request a table route serves,
// written together with the records its handler made, before its reply goes
// out. The way a request's records take, from the handler to standard error:
//
// 1. Built in place. The request log gives the request a log::Batch
//    (http::Request::records()). Each record the handler starts there is
//    built at the end of the batch's text, without a buffer of its own; the
//    request log's own record is added last, once the handler has returned
//    with its reply made but not yet sent.
// 2. Held per thread. log::Batch::hold() moves the records behind those the
//    thread already holds, and a request that finds the thread holding none
//    queues log::write_held() on its event loop.
// 3. Written, then the reply. The request log queues its own resumption
//    behind that write and waits. The write carries, whole, the records of
//    every request the loop answered meanwhile (one write(2), or a few of at
//    most PIPE_BUF bytes), and the reply leaves after it: a client that has
//    its reply finds its request's records in the log, and a crash loses no
//    record of a request already answered.
//
// The order rests on the server's event loops: each runs on one thread, so
// the held records, the queued write and the waiting requests are that
// thread's alone, and each runs what is queued first in, first out, so the
// write runs before the requests that wait behind it. A record the thread
// writes otherwise, a fatal one too, goes out at once with the held records
// ahead of it, and a thread that ends writes what it holds.
namespace nodra {

// Runs `inner`, then writes one info record with the method, the request
// target, the route name and the time taken, as above. The request's status
// and time taken are counted in `counted` too, when given: the request log
// has both at hand.
http::Handler Logger(http::Handler inner, std::string name, metrics::RouteRequests* counted = nullptr);

}  // namespace nodra
