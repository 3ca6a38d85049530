// decodeJSONBody over a request whose Content-Type header and body a test sets.
#include "terminal/decode.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json/base64.h"
#include "terminal/model_json.h"
#include "terminal/rfc3339.h"

namespace nodra::terminal {
namespace {

namespace asio = boost::asio;

// 1024 * 1024 bytes. BodyLimitIsOneMebibyte builds its bodies to this size and checks that the
// decoder asks read_body for the same number, so the two must change together.
constexpr size_t kLimit = 1048576;

// The connection's side of a request: a Content-Type header (or none) and the
// body as the connection read it.
class FakeSource : public http::RequestSource {
public:
    FakeSource(std::optional<std::string> content_type, http::Body body)
        : content_type_(std::move(content_type)), body_(std::move(body)) {}

    // Answers for Content-Type alone, in any letter case, and reports every other header as
    // absent. The view returned points into content_type_, so it holds only as long as this object
    // does.
    std::optional<std::string_view> header(std::string_view name) const override {
        constexpr std::string_view kName = "Content-Type";
        // The sizes are compared first because strncasecmp is given one length for both texts, and
        // a string_view need not end in a zero byte.
        const bool asked = name.size() == kName.size() && strncasecmp(name.data(), kName.data(), kName.size()) == 0;
        if (!asked || !content_type_) return std::nullopt;
        return *content_type_;
    }

    // Hands over the prepared body whatever the limit is: nothing is cut here, so a test of the
    // limit must supply data already cut to size, with the error that goes with it. The limit is
    // only noted for limits().
    asio::awaitable<http::Body> read_body(size_t limit) override {
        limits_.push_back(limit);
        co_return body_;
    }

    // The limit of every body read, in order.
    const std::vector<size_t>& limits() const { return limits_; }

private:
    std::optional<std::string> content_type_;
    http::Body body_;
    std::vector<size_t> limits_;
};

// A body as the connection would hand it over: the bytes that came, and the error that stopped the
// reading, or none when the body was read to its end.
http::Body held(std::string data, MaybeError error = std::nullopt) { return {std::move(data), std::move(error)}; }

// What a decode came to: 0 when it succeeded, the status and reply text of a
// peer's fault, or kUnclassified and the text of a fault passed on unchanged.
constexpr int kUnclassified = -1;

// Brings the three outcomes of a decode into one comparable form, so that the tables can list what
// they want as plain values. Status 0 with an empty text, the default, is success.
struct Verdict {
    int status = 0;
    std::string msg;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Verdict; expect_verdict prints through it.
void PrintTo(const Verdict& v, std::ostream* os) { *os << v.status << " \"" << v.msg << "\""; }

Verdict decoded() { return {}; }
Verdict bad(std::string msg) { return {400, std::move(msg)}; }
// The position counts bytes from 1. In {"model":"x",} the brace is byte 1, the key bytes 2 to 8,
// the colon 9, "x" 10 to 12 and the comma 13, so the brace that may not follow it is at 14.
Verdict syntax(int position) {
    return bad("Request body contains badly-formed JSON (at position " + std::to_string(position) + ")");
}
// The same words as syntax() but without a position, as a body that merely stops has no offending
// byte to point at.
Verdict early_end() { return bad("Request body contains badly-formed JSON"); }
// The caller passes the path with its quotation marks, so the empty path of a top-level value is
// given as two marks and not as an empty string.
Verdict invalid(const std::string& quoted_path, int position) {
    return bad("Request body contains an invalid value for the " + quoted_path + " field (at position " +
               std::to_string(position) + ")");
}
Verdict unknown(const std::string& quoted_key) { return bad("Request body contains unknown field " + quoted_key); }
Verdict empty() { return bad("Request body must not be empty"); }
Verdict single() { return bad("Request body must only contain a single JSON object"); }
Verdict too_large() { return {413, "Request body must not be larger than 1MB"}; }
Verdict wrong_content_type() { return {415, "Content-Type header is not application/json"}; }
// A fault we cannot classify; with an empty text any non-empty text will do.
Verdict unclassified(std::string text = "") { return {kUnclassified, std::move(text)}; }

// The faults of a value's own reader, passed on as they are.
Verdict time_fault(std::string_view text) {
    // Asks the parser itself for the wording, so a reworded message needs no change in the tables.
    // Should the text parse after all, the placeholder stands in as the wanted text and the
    // mismatch shows up in the case.
    auto parsed = model::parse_rfc3339(text);
    return unclassified(std::holds_alternative<Error>(parsed) ? std::get<Error>(parsed).text() : "<parsed>");
}
// Works as time_fault does, with the base64 decoder's own error as the wanted text.
Verdict base64_fault(std::string_view text) {
    return unclassified(json::base64::decode(text).error.value_or("<decoded>"));
}

// An empty optional is success; otherwise the variant holds either a malformedRequest, which
// carries a status and a reply text, or a plain Error, which has no status and becomes
// kUnclassified.
Verdict verdict_of(const std::optional<DecodeFailure>& failure) {
    if (!failure) return decoded();
    if (const auto* peer = std::get_if<malformedRequest>(&*failure)) {
        EXPECT_EQ(peer->Error(), peer->msg);
        return {peer->status, peer->msg};
    }
    return unclassified(std::get<Error>(*failure).text());
}

void expect_verdict(const Verdict& got, const Verdict& want) {
    EXPECT_EQ(got.status, want.status) << ::testing::PrintToString(got);
    // Without this branch the wanted empty text would be compared literally, and a case such as
    // {"ts":5}, which leaves the wording open, could not pass.
    if (want.status == kUnclassified && want.msg.empty()) {
        EXPECT_FALSE(got.msg.empty());
    } else {
        EXPECT_EQ(got.msg, want.msg);
    }
}

// Decodes the source's body into `record` on an io_context of its own.
template <class Record>
Verdict decode(FakeSource& source, Record& record) {
    // The request reads its header and body through `source`. The method, paths and peer address
    // are fixed, as no case varies them.
    http::Request request(source, "POST", "/api/v1/events/status", "/api/v1/events/status", "", "127.0.0.1:40000");
    http::ResponseWriter writer;
    // The type of `record` picks the model::read overload, and the capture by reference means the
    // caller's record is filled in place. It must therefore outlive io.run() below.
    const RecordReader read = [&record](json::Reader& r, const json::Node& node) { model::read(r, node, record); };
    // Two layers: the outer optional tells whether the coroutine finished at all, the inner one is
    // its result, where none means success. With a single layer an unfinished decode would look
    // like a good one.
    std::optional<std::optional<DecodeFailure>> outcome;
    asio::io_context io;
    asio::co_spawn(io, decodeJSONBody(writer, request, read),
                   [&outcome](std::exception_ptr e, std::optional<DecodeFailure> failure) {
                       // Rethrown inside the handler, the exception leaves through io.run() and
                       // fails the test instead of being lost.
                       if (e) std::rethrow_exception(e);
                       outcome = std::move(failure);
                   });
    // Runs the coroutine on this thread and returns when no work is left, so `outcome` needs no
    // lock and is final afterwards.
    io.run();
    // The decoder leaves the reply to its caller.
    EXPECT_EQ(writer.status(), 0);
    EXPECT_TRUE(writer.headers().empty());
    EXPECT_EQ(writer.body(), "");
    if (!outcome) {
        ADD_FAILURE() << "the decoder did not finish";
        return unclassified("<unfinished>");
    }
    return verdict_of(*outcome);
}

enum class Event { status, access };

// The record is dropped after the decode, so this serves the tests that look at the verdict only;
// those that check fields call decode() with a record of their own. Without a third argument the
// request has no Content-Type header.
Verdict decode_as(Event event, const std::string& body, std::optional<std::string> content_type = std::nullopt) {
    FakeSource source(std::move(content_type), held(body));
    if (event == Event::status) {
        model::StatusRequest record;
        return decode(source, record);
    }
    model::AccessRequest record;
    return decode(source, record);
}

// Each row is a whole body and the verdict it must get. For a wrong type the position is the last
// byte of the value: in {"serialNumber":42} the key takes bytes 2 to 15, the colon 16 and the
// number 17 and 18, hence 18. Paths join the keys with dots and leave array indexes out, so
// {"ioActions":{"inputs":[{"name":5}]}} is reported as ioActions.inputs.name.
TEST(DecodeJSONBody, ClassifiesEachFault) {
    const auto S = Event::status;
    const auto A = Event::access;
    struct Case {
        Event event;
        std::string body;
        Verdict want;
    } cases[] = {
        // Syntax errors, at the 1-based index of the offending byte; checked
        // over the whole value before anything is stored.
        {S, R"({"model":"x",})", syntax(14)},
        {S, R"({"model": "x" "version"})", syntax(15)},
        {S, R"({"model":1,"version":x})", syntax(22)},
        {S, R"(  {x)", syntax(4)},
        // The body ends inside the value.
        {S, R"({"model":)", early_end()},
        {S, R"({"ioActions":{"inputs":[{"name":"door"})", early_end()},
        {S, R"({"model":"ab)", early_end()},
        // Wrong types: the field path and the end of the value, or its
        // opening bracket for an object or array.
        {S, R"({"serialNumber":42})", invalid(R"("serialNumber")", 18)},
        {S, R"({"model":{"a":1}})", invalid(R"("model")", 10)},
        {S, R"({"uptime":1.5})", invalid(R"("uptime")", 13)},
        {S, R"({"uptime":1e9})", invalid(R"("uptime")", 13)},
        {S, R"({"temperature":"warm"})", invalid(R"("temperature")", 21)},
        {S, R"({"temperature":1e39})", invalid(R"("temperature")", 19)},
        {S, R"({"ioActions":[]})", invalid(R"("ioActions")", 14)},
        {S, R"({"ioActions":{"inputs":[{"name":5}]}})", invalid(R"("ioActions.inputs.name")", 33)},
        {S, R"({"ioActions":{"outputs":[null,{"io":[]}]}})", invalid(R"("ioActions.outputs.io")", 37)},
        {S, R"({"ts":"2026-12-15T10:00:00Z","model":1})", invalid(R"("model")", 38)},
        {A, R"({"inOut":"INOUT_IN"})", invalid(R"("inOut")", 19)},
        {A, R"({"workcode":2147483648})", invalid(R"("workcode")", 22)},
        {A, R"({"identification":[]})", invalid(R"("identification")", 19)},
        {A, R"({"identification":{"credentials":{"tags":[{"type":"TAG_TYPE_PIN"}]}}})",
         invalid(R"("identification.credentials.tags.type")", 64)},
        {A, R"({"identification":{"biographic_integer":{"a":-1}}})",
         invalid(R"("identification.biographic_integer")", 47)},
        // A top-level value that is not an object: the empty path.
        {S, "[]", invalid(R"("")", 1)},
        {S, R"("NT4")", invalid(R"("")", 5)},
        {A, "  true", invalid(R"("")", 6)},
        // Unknown keys, at any depth, named as sent.
        {S, R"({"serial":"T-1"})", unknown(R"("serial")")},
        {S, R"({"ioActions":{"inputs":[{"nom":"x"}]}})", unknown(R"("nom")")},
        {S, R"({"a\"b\\c":1})", unknown(R"("a\"b\\c")")},
        {A, R"({"identification":{"biographicString":{}}})", unknown(R"("biographicString")")},
        {A, R"({"identification":{"credentials":{"passwords":[{"expirationTime":null}]}}})",
         unknown(R"("expirationTime")")},
        // Of several faults the first in document order is reported.
        {S, R"({"nope":1,"model":2})", unknown(R"("nope")")},
        {S, R"({"model":2,"nope":1})", invalid(R"("model")", 10)},
        {A, R"({"workcode":"x","identification":{"data":"@@@@"}})", invalid(R"("workcode")", 15)},
        {A, R"({"identification":{"data":"@@@@"},"workcode":"x"})", base64_fault("@@@@")},
        // No value at all.
        {S, "", empty()},
        {A, " \t\r\n ", empty()},
        // A time that is not an RFC 3339 text is no wrong type; it ends the
        // reading and wins over any fault found before it.
        {S, R"({"ts":"yesterday"})", time_fault("yesterday")},
        {S, R"({"ts":5})", unclassified()},
        {S, R"({"model":1,"ts":"yesterday"})", time_fault("yesterday")},
        {A, R"({"nope":1,"ts":"2026-02-30T00:00:00Z"})", time_fault("2026-02-30T00:00:00Z")},
        {A, R"({"ts":"2026-12-15t10:00:00Z"})", time_fault("2026-12-15t10:00:00Z")},
        // Undecodable base64.
        {A, R"({"identification":{"data":"@@@@"}})", base64_fault("@@@@")},
        {A, R"({"identification":{"credentials":{"fingerprints":[{"template":"AQI"}]}}})", base64_fault("AQI")},
        // Anything but blanks after the first value.
        {S, "{} {}", single()},
        {S, "{}x", single()},
        {S, "{}]", single()},
        {A, "null null", single()},
        // One value, blanks around it.
        {S, "{} ", decoded()},
        {S, " \r\n\t{}\r\n\t ", decoded()},
        {S, "null", decoded()},
        {A, R"({"inOut":7,"identification":null})", decoded()},
    };
    for (const auto& c : cases) {
        // Names the body in a failure message, since all rows share the same assertion lines.
        SCOPED_TRACE(c.body);
        expect_verdict(decode_as(c.event, c.body), c.want);
    }
}

TEST(DecodeJSONBody, ContentTypeMustBeExactlyApplicationJSON) {
    // The body stops inside its value, so a request that passes the check is
    // seen to be decoded.
    struct Case {
        // None means that no header is sent, while an empty text is a header without a value; both
        // are let through to the decoding.
        std::optional<std::string> content_type;
        Verdict want;
    } cases[] = {
        {std::nullopt, early_end()},
        {"", early_end()},
        {"application/json", early_end()},
        {"application/json; charset=utf-8", wrong_content_type()},
        {"Application/JSON", wrong_content_type()},
        {" application/json", wrong_content_type()},
        {"application/json ", wrong_content_type()},
        {"text/plain", wrong_content_type()},
    };
    // Both record types are tried, as the check must not depend on what the body is read into. A
    // single open brace tells the outcomes apart: a badly-formed reply means the body was reached,
    // 415 that it was not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("<none>"));
        expect_verdict(decode_as(Event::status, "{", c.content_type), c.want);
        expect_verdict(decode_as(Event::access, "{", c.content_type), c.want);
    }
}

// `head` and `tail` with blanks between them, `kLimit` bytes in all.
std::string padded(const std::string& head, const std::string& tail = "") {
    // `head` and `tail` together may not be longer than kLimit: the subtraction is unsigned and
    // would wrap to a huge count. For "{}" it adds 1048574 blanks.
    return head + std::string(kLimit - head.size() - tail.size(), ' ') + tail;
}

// Shows what the decoder makes of a body of which only the first kLimit bytes came. A fault or a
// finished value within those bytes decides the reply, and only a value that could still go on
// gives 413. So a cut object ending at the last byte counts as complete with more behind it, while
// the digits 12345 at the end may be part of a longer number.
TEST(DecodeJSONBody, BodyLimitIsOneMebibyte) {
    struct Case {
        const char* what;
        std::string data;  // the bytes held, exactly the limit
        bool went_on;      // the body had more
        Verdict want;
    } cases[] = {
        {"exactly the limit", padded("{}"), false, decoded()},
        {"object within the limit, body goes on", padded("{}"), true, single()},
        {"object ending at the limit, body goes on", padded("", R"({"model":"x"})"), true, single()},
        {"wrong type within the limit, body goes on", padded(R"({"model":5})"), true, invalid(R"("model")", 10)},
        {"syntax error within the limit, body goes on", padded("{x"), true, syntax(2)},
        {"object not finished", R"({"model":")" + std::string(kLimit - 10, 'x'), true, too_large()},
        {"blanks only", std::string(kLimit, ' '), true, too_large()},
        {"number that may go on", padded("", "12345"), true, too_large()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: the unfinished object, for one, is sized by hand, with 10 bytes
        // of opening text and kLimit - 10 letters.
        ASSERT_EQ(c.data.size(), kLimit);
        // BodyTooLarge is the error that marks a body with more to come; without it the same bytes
        // are the whole body.
        FakeSource source(std::nullopt, held(c.data, c.went_on ? MaybeError(http::BodyTooLarge()) : std::nullopt));
        model::StatusRequest record;
        expect_verdict(decode(source, record), c.want);
        // The braces make a vector of one element, not of kLimit elements, so this asks for
        // exactly one read with exactly this limit.
        EXPECT_EQ(source.limits(), std::vector<size_t>{kLimit});
    }
}

// The kind of connection error matters only while the value is unfinished: an early end is then
// answered as badly-formed JSON, and another error is passed on with its text. Faults in the bytes
// that did arrive come first, so {"model":x gives position 10 with either error, and a finished
// value followed by either one gets the single-object reply.
TEST(DecodeJSONBody, ConnectionEndingEarlyIsThePeersFault) {
    // What the connection reports for a body that ends before its announced
    // length, and for a connection that failed otherwise.
    const Error& early = http::BodyCutShort();
    // Stands for any error the decoder has no special case for; its text must come through
    // unchanged.
    const Error reset("connection reset by peer");
    struct Case {
        std::string data;
        Error error;
        Verdict want;
    } cases[] = {
        {R"({"model":)", early, early_end()},
        {R"({"ioActions":{"inputs":[)", early, early_end()},
        {R"({"model":x)", early, syntax(10)},
        {R"({"model":1})", early, invalid(R"("model")", 10)},
        {R"({"model":"x"})", early, single()},
        {R"({"model":)", reset, unclassified("connection reset by peer")},
        {R"({"model":x)", reset, syntax(10)},
        {R"({"model":"x"})", reset, single()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " / " + c.error.text());
        FakeSource source(std::nullopt, held(c.data, c.error));
        model::StatusRequest record;
        expect_verdict(decode(source, record), c.want);
    }
}

// Keys are matched without regard to case, so "Model" and the later "model" are the same field.
// The reading goes on after the nested objects, which the repeated key at the very end also
// proves.
TEST(DecodeJSONBody, StatusEventFillsEveryField) {
    FakeSource source("application/json", held(R"({"SERIALNUMBER":"T-1","Model":"NT4","version":"2.1",)"
                                               R"("uptime":90000000000,"temperature":36.5,"ip":"10.0.0.7",)"
                                               R"("ts":"2026-12-15T11:00:00.25+01:00",)"
                                               R"("ioActions":{"inputs":[{"name":"door","io":"in"},null],)"
                                               R"("outputs":null},"model":"NT5"})"));
    model::StatusRequest r;
    expect_verdict(decode(source, r), decoded());
    EXPECT_EQ(r.SerialNumber, "T-1");
    EXPECT_EQ(r.Model, "NT5");  // a key given twice keeps the later value
    EXPECT_EQ(r.Version, "2.1");
    // The body gives the uptime in nanoseconds: 90000000000 of them are 90 seconds.
    EXPECT_EQ(r.Uptime, std::chrono::seconds(90));
    EXPECT_EQ(r.Temperature, 36.5f);
    EXPECT_EQ(r.Ip, "10.0.0.7");
    // The moment is held in UTC with the offset kept beside it: 11:00 at +01:00 is 10:00 UTC, and
    // the fraction .25 becomes 250000000 nanoseconds.
    EXPECT_EQ(r.Timestamp.unix_seconds, 1797328800);
    EXPECT_EQ(r.Timestamp.nanos, 250000000);
    EXPECT_EQ(r.Timestamp.offset_seconds, 3600);
    // ASSERT rather than EXPECT here and on the size below, because the following lines
    // dereference the pointer and index the list.
    ASSERT_TRUE(r.IOActions);
    ASSERT_EQ(r.IOActions->Inputs.size(), 2u);
    ASSERT_TRUE(r.IOActions->Inputs[0]);
    EXPECT_EQ(r.IOActions->Inputs[0]->Name, "door");
    EXPECT_EQ(r.IOActions->Inputs[0]->IO, "in");
    EXPECT_FALSE(r.IOActions->Inputs[1]);  // null stays as an absent entry
    // A null in place of a whole list leaves it empty, unlike a null inside one, which still takes
    // up an entry.
    EXPECT_TRUE(r.IOActions->Outputs.empty());
}

// A top-level null is accepted and stores nothing, so what is checked here are the values the
// records start with.
TEST(DecodeJSONBody, TopLevelNullLeavesEveryFieldEmpty) {
    FakeSource status_source(std::nullopt, held("null"));
    model::StatusRequest status;
    expect_verdict(decode(status_source, status), decoded());
    EXPECT_EQ(status.SerialNumber, "");
    EXPECT_EQ(status.Uptime.count(), 0);
    EXPECT_EQ(status.Timestamp.unix_seconds, -62135596800);  // 0001-01-01T00:00:00Z
    EXPECT_FALSE(status.IOActions);

    FakeSource access_source(std::nullopt, held(" null "));
    model::AccessRequest access;
    expect_verdict(decode(access_source, access), decoded());
    // A serialized size of 0 shows that no field of the protobuf message is set, without naming
    // them one by one.
    EXPECT_EQ(access.Identification.message().ByteSizeLong(), 0u);
    EXPECT_EQ(access.InOut, 0);
}

// Covers what the access record adds: a protobuf message filled from nested JSON, with lists,
// maps, base64 bytes and enumerations given as numbers. "Code" and "INOUT" again differ from the
// usual spelling in case only.
TEST(DecodeJSONBody, AccessEventFillsEveryField) {
    FakeSource source(std::nullopt,
                      held(R"({"serialNumber":"T-2","identification":{"Code":"ID-9","data":"AQID",)"
                           R"("credentials":{"tags":[{"type":16384,"number":"AB-123","status":1},null],)"
                           R"("passwords":[{"username":"ann","password":"pw"}]},)"
                           R"("biographic_string":{"a":"b"},"custom_integer":{"n":4294967295}},)"
                           R"("workcode":-4,"INOUT":7,"ts":"2026-12-15T04:30:00-05:30"})"));
    model::AccessRequest r;
    expect_verdict(decode(source, r), decoded());
    EXPECT_EQ(r.SerialNumber, "T-2");
    const auto& id = r.Identification.message();
    EXPECT_EQ(id.code(), "ID-9");
    // "AQID" is base64 for the three bytes 1, 2 and 3. None of them is zero, so comparing with a C
    // string literal sees them all.
    EXPECT_EQ(id.data(), "\x01\x02\x03");
    ASSERT_EQ(id.credentials().tags_size(), 2);
    EXPECT_EQ(id.credentials().tags(0).type(), Tamsel::model::TAG_TYPE_PLATE);
    EXPECT_EQ(id.credentials().tags(0).number(), "AB-123");
    EXPECT_EQ(id.credentials().tags(0).status(), Tamsel::model::TAG_STATUS_VALID);
    // The null entry becomes an empty message and still counts, which is why two tags are expected
    // above; in the status record such an entry is an absent one.
    EXPECT_EQ(id.credentials().tags(1).ByteSizeLong(), 0u);
    ASSERT_EQ(id.credentials().passwords_size(), 1);
    EXPECT_EQ(id.credentials().passwords(0).password(), "pw");
    EXPECT_EQ(id.biographic_string().at("a"), "b");
    // The largest unsigned 32-bit number, which a signed field of that width could not hold.
    EXPECT_EQ(id.custom_integer().at("n"), 4294967295u);
    EXPECT_EQ(r.Workcode, -4);
    EXPECT_EQ(r.InOut, 7);
    // The same moment as in the status test, written from another zone: 04:30 at -05:30 is 10:00
    // UTC, and the offset is -(5 * 3600 + 30 * 60) = -19800 seconds.
    EXPECT_EQ(r.Timestamp.unix_seconds, 1797328800);
    EXPECT_EQ(r.Timestamp.offset_seconds, -19800);
}

}  // namespace
}  // namespace nodra::terminal
