// The terminal event endpoints of the built service, spoken to over TCP.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJSON = {{"Content-Type", "application/json"}};
// The line feed at the end is part of the reply body, so comparisons with this text cover it too.
const std::string kGranted =
    R"({"user":null,"message":"Access granted","action":{"output":"1","input":"","timeout":5000000000},)"
    R"("confirmation":null})"
    "\n";
constexpr size_t kLimit = 1048576;

// A request-log record of the endpoints, without its time member.
std::string ping_pattern(const std::string& target) {
    // The target goes into a regular expression, where a bare ? would make the letter before it
    // optional instead of matching the query mark. For example, status?n=3 becomes status\?n=3.
    const std::string uri = std::regex_replace(target, std::regex(R"([?.])"), R"(\$&)");
    // The pattern starts at the level member because records_from cuts off what stands before it.
    // A duration is a whole number or has exactly six decimals, and both endpoints log under the
    // name Ping.
    return R"re("level":"info","method":"POST","uri":")re" + uri +
           R"re(","name":"Ping","duration":\d+(\.\d{6})?,"message":"Ping"\})re";
}

// Success and error replies differ in three headers: the type, the open origin and nosniff. Each
// helper also checks that the header belonging to the other kind is absent. The charset is in
// capitals here and in small letters for errors.
void expect_success_headers(const Reply& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(r.header("X-Content-Type-Options"));
}

void expect_error_headers(const Reply& r) {
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
}

// GoogleTest builds a new fixture for each test, so a test has its own ServerProcess and its
// targets count from n=1. The helpers split the log by line count, which works only while requests
// are made one after another.
class TerminalEvents : public ::testing::Test {
protected:
    struct Exchange {
        Reply reply;
        // The records the request gave rise to, without their time member;
        // the request-log record is the last.
        std::vector<std::string> records;
    };

    // A target on the event's path whose query tells this request's records
    // from those of the others.
    std::string next_target(const std::string& event) {
        // The number is raised before use, so the first status target ends in status?n=1.
        return "/api/v1/events/" + event + "?n=" + std::to_string(++requests_);
    }

    Exchange post(const std::string& event, const std::string& body, const Headers& headers = kJSON) {
        const std::string target = next_target(event);
        // The lines are counted before the request is sent; counted later, records already written
        // for it would be missed.
        const size_t before = server_.stderr_lines().size();
        Exchange e{exchange(make_request("POST", target, body, headers), kServicePort), {}};
        e.records = records_from(before, target);
        return e;
    }

    // The records from line `first` on, once the request-log record of
    // `target` has been written.
    std::vector<std::string> records_from(size_t first, const std::string& target) {
        // The reply can arrive before the record is written, so the log is read only after this
        // wait. The closing quote in the searched text keeps n=1 from matching n=10. A timeout is
        // recorded with EXPECT, since a function that returns a value cannot use ASSERT.
        EXPECT_TRUE(server_.wait_for_stderr("\"uri\":\"" + target + "\"")) << target;
        std::vector<std::string> out;
        const auto lines = server_.stderr_lines();
        for (size_t i = first; i < lines.size(); ++i) {
            // Cutting at the first comma removes the opening brace and the time member, while the
            // closing brace stays. The result starts with "level", the form that debug_record and
            // ping_pattern expect.
            const auto comma = lines[i].find(',');
            out.push_back(comma == std::string::npos ? lines[i] : lines[i].substr(comma + 1));
        }
        // Calling back() on an empty vector is undefined, so the missing record is reported first.
        if (out.empty()) {
            ADD_FAILURE() << "no records for " << target;
        } else {
            EXPECT_TRUE(std::regex_match(out.back(), std::regex(ping_pattern(target)))) << out.back();
        }
        return out;
    }

    // The time zone is fixed so that the service does not take over the one of the machine running
    // the tests.
    ServerProcess server_{{.env = {{"TZ", "UTC"}}}};
    int requests_ = 0;
};

std::string debug_record(const std::string& message) { return R"("level":"debug","message":")" + message + "\"}"; }

TEST_F(TerminalEvents, StatusIsAcknowledgedWithAnEmptyObject) {
    const std::string empty_dump = "Request: {SerialNumber: Model: Version: Uptime:0s Temperature:0 Ip: "
                                   "Timestamp:0001-01-01 00:00:00 +0000 UTC IOActions:\\u003cnil>}";
    // A null body counts as an empty event, blanks around the object are allowed, and a
    // Content-Type that is absent or empty is accepted. The last row mixes letter cases in its
    // keys and checks the whole dump, in which only the < of <nil> is escaped.
    struct Case {
        std::string body;
        Headers headers;
        std::string dump;  // the message of the debug record
    } cases[] = {
        {"{}", kJSON, empty_dump},
        {"null", kJSON, empty_dump},
        {" {}\r\n", {}, empty_dump},
        {"{}", {{"Content-Type", ""}}, empty_dump},
        {R"({"SERIALNUMBER":"T-77","Model":"NT4","version":"2.1","uptime":90000000000,"temperature":36.5,)"
         R"("ip":"10.0.0.7","ts":"2026-12-15T11:00:00.5+01:00",)"
         R"("ioActions":{"inputs":[{"name":"door","io":"in"},null],"outputs":[]}})",
         kJSON,
         "Request: {SerialNumber:T-77 Model:NT4 Version:2.1 Uptime:1m30s Temperature:36.5 Ip:10.0.0.7 "
         "Timestamp:2026-12-15 11:00:00.5 +0100 +0100 IOActions:{Inputs:[{Name:door IO:in} \\u003cnil>] Outputs:[]}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto e = post("status", c.body, c.headers);
        EXPECT_EQ(e.reply.status, 200);
        EXPECT_EQ(e.reply.body, "{}\n");
        expect_success_headers(e.reply);
        // ASSERT is needed here because the next line indexes the records. The debug record comes
        // first and the request-log record second.
        ASSERT_EQ(e.records.size(), 2u);
        EXPECT_EQ(e.records[0], debug_record(c.dump));
    }
}

TEST_F(TerminalEvents, AccessIsAlwaysGrantedWithTheSameReply) {
    // The reply must not depend on the event, so the rows vary what is absent, null or unlisted,
    // such as direction 7. The long row puts a null among the tags and the largest unsigned 32-bit
    // number in custom_integer; its dump is checked only from the end of the identification on.
    struct Case {
        std::string body;
        Headers headers;
        std::string dump_part;  // found in the message of the debug record
    } cases[] = {
        {"null", kJSON, "Request: {SerialNumber: Identification:{} Workcode:0 InOut:INOUT_UNDEFINED "},
        {"{}", {}, "Request: {SerialNumber: Identification:{} Workcode:0 InOut:INOUT_UNDEFINED "},
        {R"({"identification":null})", kJSON, " Identification:{} "},
        {R"({"SERIALNUMBER":"T-77","inOut":7,"WorkCode":12})", kJSON, "{SerialNumber:T-77 "},
        {R"({"inOut":7,"workcode":-3})", kJSON, " Workcode:-3 InOut:7 "},
        {R"({"serialNumber":"T-78","identification":{"Code":"ID-9","credentials":{"tags":[)"
         R"({"type":16384,"number":"AB-123","status":1},null],"fingerprints":[{"finger":100,"template":[1,2]}]},)"
         R"("biographic_string":{"a":"b"},"custom_integer":{"n":4294967295},"data":"AQID"},)"
         R"("workcode":12,"inOut":2,"ts":"2026-12-15T10:00:00Z"})",
         kJSON, "} Workcode:12 InOut:INOUT_OUT Timestamp:2026-12-15 10:00:00 +0000 UTC}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto e = post("access", c.body, c.headers);
        EXPECT_EQ(e.reply.status, 200);
        EXPECT_EQ(e.reply.body, kGranted);
        // The length, line feed included, is pinned by itself, so a change to kGranted does not go
        // unnoticed.
        EXPECT_EQ(e.reply.body.size(), 117u);
        expect_success_headers(e.reply);
        ASSERT_EQ(e.records.size(), 2u);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(e.records[0].rfind(R"("level":"debug","message":"Request: {)", 0), 0u) << e.records[0];
        EXPECT_NE(e.records[0].find(c.dump_part), std::string::npos) << e.records[0];
    }
}

TEST_F(TerminalEvents, WhatAPeerSeesOfEachFault) {
    // Positions count bytes from 1. A wrong number or string is placed at its last byte, so 42 in
    // {"serialNumber":42} gives 18, whereas the array [] is placed at its opening bracket. A field
    // path leaves out list indices, and an unknown field is named without its path. Letter case in
    // keys is free but underscores are not: biographicString is refused where biographic_string is
    // accepted. A timestamp that cannot be parsed gives a 500 even when an earlier member had the
    // wrong type.
    struct Case {
        std::string event;
        std::string body;
        Headers headers;
        int status;
        std::string reply;        // without its line feed
        std::string error_shows;  // for a 500: found in the error record
    } cases[] = {
        {"access", "{}", {{"Content-Type", "application/json; charset=utf-8"}}, 415,
         "Content-Type header is not application/json", ""},
        {"status", "{}", {{"Content-Type", "Application/JSON"}}, 415, "Content-Type header is not application/json",
         ""},
        {"status", R"({"model":"x",})", kJSON, 400, "Request body contains badly-formed JSON (at position 14)", ""},
        {"access", R"({"serialNumber":)", kJSON, 400, "Request body contains badly-formed JSON", ""},
        {"status", R"({"serialNumber":42})", kJSON, 400,
         R"(Request body contains an invalid value for the "serialNumber" field (at position 18))", ""},
        {"status", R"({"ioActions":{"inputs":[{"name":5}]}})", kJSON, 400,
         R"(Request body contains an invalid value for the "ioActions.inputs.name" field (at position 33))", ""},
        {"access", R"({"identification":{"credentials":{"tags":[{"type":"TAG_TYPE_PIN"}]}}})", kJSON, 400,
         "Request body contains an invalid value for the \"identification.credentials.tags.type\" field "
         "(at position 64)",
         ""},
        {"access", R"({"inOut":"INOUT_IN"})", kJSON, 400,
         R"(Request body contains an invalid value for the "inOut" field (at position 19))", ""},
        {"status", R"({"uptime":1.5})", kJSON, 400,
         R"(Request body contains an invalid value for the "uptime" field (at position 13))", ""},
        {"status", "[]", kJSON, 400, R"(Request body contains an invalid value for the "" field (at position 1))", ""},
        {"access", R"({"identification":{"biographicString":{}}})", kJSON, 400,
         R"(Request body contains unknown field "biographicString")", ""},
        {"access", R"({"identification":{"credentials":{"fingerprints":[{"createdAt":null}]}}})", kJSON, 400,
         R"(Request body contains unknown field "createdAt")", ""},
        {"status", R"({"ioActions":{"inputs":[{"Nom":"x"}]}})", kJSON, 400,
         R"(Request body contains unknown field "Nom")", ""},
        {"status", "", kJSON, 400, "Request body must not be empty", ""},
        {"access", " \r\n\t", kJSON, 400, "Request body must not be empty", ""},
        {"status", "{} {}", kJSON, 400, "Request body must only contain a single JSON object", ""},
        {"access", "{}x", kJSON, 400, "Request body must only contain a single JSON object", ""},
        {"status", R"({"ts":"yesterday"})", kJSON, 500, "Internal Server Error", "yesterday"},
        {"status", R"({"model":1,"ts":"yesterday"})", kJSON, 500, "Internal Server Error", "yesterday"},
        {"access", R"({"identification":{"data":"@@@@"}})", kJSON, 500, "Internal Server Error", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event + " " + c.body);
        auto e = post(c.event, c.body, c.headers);
        EXPECT_EQ(e.reply.status, c.status);
        EXPECT_EQ(e.reply.body, c.reply + "\n");
        expect_error_headers(e.reply);
        // For a 500 the peer gets only the general text, and the detail goes to the log.
        if (c.status == 500) {
            // The fault's text in an error record, then the request-log record.
            ASSERT_EQ(e.records.size(), 2u);
            EXPECT_TRUE(std::regex_match(e.records[0], std::regex(R"re("level":"error","message":".+"\})re")))
                << e.records[0];
            EXPECT_NE(e.records[0].find(c.error_shows), std::string::npos) << e.records[0];
        } else {
            // A refused event leaves no debug record either, so it is not dumped.
            EXPECT_EQ(e.records.size(), 1u);  // the request-log record alone
        }
    }
}

TEST_F(TerminalEvents, BodyLimitIsOneMebibyte) {
    const std::string object = R"({"serialNumber":"T-1"})";
    // The object takes 22 bytes and blanks fill the remaining 1048554, so the limit is met exactly
    // without changing the event.
    const std::string exact = object + std::string(kLimit - object.size(), ' ');

    // A body of exactly the limit is read whole, and the connection stays open.
    Connection c(kServicePort);
    c.send(make_request("POST", "/api/v1/events/status", exact, kJSON));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}\n");
    // Sending on the same Connection is what shows that the first request left it open.
    c.send(make_request("POST", "/api/v1/events/access", exact, kJSON));
    r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kGranted);

    // Size alone does not decide the status. If a complete object fits within the limit, whatever
    // follows counts as a second value and gives a 400, even one further blank. A 413 is given
    // when the limit is reached before an object is complete, as in a string still open there or a
    // body of blanks only.
    struct Case {
        const char* what;
        std::string event;
        std::string body;  // one byte past the limit
        int status;
        std::string reply;
    } cases[] = {
        {"object within the limit", "status", exact + " ", 400, "Request body must only contain a single JSON object"},
        {"object within the limit", "access", std::string(kLimit - 2, ' ') + "{}x", 400,
         "Request body must only contain a single JSON object"},
        {"object past the limit", "status", R"({"model":")" + std::string(kLimit - 10, 'x') + "\"}", 413,
         "Request body must not be larger than 1MB"},
        {"blanks only", "access", std::string(kLimit + 1, ' '), 413, "Request body must not be larger than 1MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This is a lower bound because the bodies differ slightly: the long string comes to 10 +
        // (kLimit - 10) + 2 = kLimit + 2 bytes, the others to kLimit + 1.
        ASSERT_GE(c.body.size(), kLimit + 1);
        const std::string target = next_target(c.event);
        const size_t before = server_.stderr_lines().size();
        // Each case opens its own connection, since the service closes it after such a body, as
        // checked below.
        Connection conn(kServicePort);
        conn.send(make_request("POST", target, c.body, kJSON));
        auto reply = conn.read_reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply + "\n");
        expect_error_headers(reply);
        EXPECT_TRUE(conn.closed_by_peer());
        EXPECT_EQ(records_from(before, target).size(), 1u);
    }
}

TEST_F(TerminalEvents, BodyEndingBeforeItsLengthIsBadlyFormed) {
    const std::string target = next_target("status");
    const size_t before = server_.stderr_lines().size();
    Connection c(kServicePort);
    // The request is written by hand so that its length can be wrong: 100 bytes are announced and
    // 16 sent. It has no Content-Type, which is accepted, so the body is what gets judged.
    c.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"serialNumber\":");
    // Only the sending side is closed. The service then sees the end of the body instead of
    // waiting for the other 84 bytes, and the reply can still be read.
    c.close_write();
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Request body contains badly-formed JSON\n");
    expect_error_headers(r);
    // A peer's fault: no error record.
    EXPECT_EQ(records_from(before, target).size(), 1u);
}

TEST_F(TerminalEvents, CredentialSecretsNeverReachTheLog) {
    // The same credentials go into an event that succeeds and one that fails. The PINs give number
    // and type in both orders, with a card between them, so masking cannot rely on the type being
    // read first.
    const std::string credentials =
        R"("credentials":{"passwords":[{"username":"ann","password":"pw-Zq81-first"},{"password":"pw-Xk27-second"}],)"
        R"("tags":[{"number":"PIN-930417","type":4096},{"type":8192,"number":"CARD-0042"},)"
        R"({"type":4096,"number":"PIN-5582"}]})";
    auto granted = post("access", R"({"serialNumber":"T-5","identification":{"code":"ID-5",)" + credentials + "}}");
    EXPECT_EQ(granted.reply.body, kGranted);
    ASSERT_EQ(granted.records.size(), 2u);
    // The identification is in the debug record, a card number in the clear.
    EXPECT_NE(granted.records[0].find("CARD-0042"), std::string::npos) << granted.records[0];
    EXPECT_NE(granted.records[0].find("ann"), std::string::npos) << granted.records[0];

    // Nor when the event fails as a whole.
    auto failed = post("access", R"({"identification":{)" + credentials + R"(},"ts":"yesterday"})");
    EXPECT_EQ(failed.reply.status, 500);

    // The whole log is searched, not just the records of one request. Both calls to post have
    // waited for their request-log record, so the records written before it are included.
    const std::string all = server_.stderr_text();
    for (const char* secret : {"pw-Zq81-first", "pw-Xk27-second", "PIN-930417", "PIN-5582"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}

// How a text shows in a record: the record's escaping of text.
std::string as_logged(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\u0008"; break;
            case '\f': out += "\\u000c"; break;
            case '\'': out += "\\u0027"; break;
            case '<': out += "\\u003c"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Every form in which a secret could show: as the body spells it, as decoded,
// as a record escapes it, and each run of four or more ASCII letters and
// digits in it, which any escaping leaves as it is.
std::vector<std::string> forms_of(const std::string& spelled, const std::string& decoded) {
    // The escaped form is made from the decoded text, because that is what a logger would be
    // given.
    std::vector<std::string> forms = {spelled, decoded, as_logged(decoded)};
    std::string run;
    // The added blank ends the last run, which would otherwise be left out when the text ends in a
    // letter or digit.
    for (char c : decoded + ' ') {
        // The cast is required: std::isalnum is undefined for negative values, and bytes of UTF-8
        // text are negative where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            run.push_back(c);
            continue;
        }
        // Shorter runs could turn up in the log by chance. Of Jw/53Rb only 53Rb is searched for by
        // itself, as Jw has two characters.
        if (run.size() >= 4) forms.push_back(run);
        run.clear();
    }
    return forms;
}

TEST_F(TerminalEvents, CredentialSecretsInAnySpellingNeverReachTheLog) {
    struct Secret {
        std::string spelled;  // as the body writes it
        std::string decoded;
    };
    // A case can hold several secrets, since a value replaced by a later one must stay out of the
    // log as well. The status is 200 unless a row says otherwise, as the last one does.
    struct Case {
        const char* what;
        std::string body;
        std::vector<Secret> secrets;
        int status = 200;
    };
    // The helpers nest: password puts its member into the only entry of a passwords list and hands
    // that to credentials, which builds the body around it. The member is passed with its key, so
    // a row can vary the key's spelling or give it twice.
    auto credentials = [](const std::string& c) { return R"({"identification":{"credentials":)" + c + "}}"; };
    auto password = [&](const std::string& member) { return credentials(R"({"passwords":[{)" + member + "}]}"); };
    // The secrets differ from row to row, so one found in the log points to its own case. Where
    // identification is given twice, the second holds only a code, yet a mask is still expected in
    // the dump: the credentials of the first remain.
    const Case cases[] = {
        {"plain", password(R"("password":"Zq81Wvpl")"), {{"Zq81Wvpl", "Zq81Wvpl"}}},
        {"unicode escapes", password(R"("password":"\u0058k27\u0051m")"), {{R"(\u0058k27\u0051m)", "Xk27Qm"}}},
        {"escaped solidus", password(R"("password":"Jw\/53Rb")"), {{R"(Jw\/53Rb)", "Jw/53Rb"}}},
        {"surrogate pair", password(R"("password":"Ht\ud83d\udd1164Pn")"),
         {{R"(Ht\ud83d\udd1164Pn)", "Ht\xF0\x9F\x94\x91" "64Pn"}}},
        {"escaped quote, backslash and line feed", password(R"("password":"Vbq7\"Lyx8\\Tcw9\nGd4")"),
         {{R"(Vbq7\"Lyx8\\Tcw9\nGd4)", "Vbq7\"Lyx8\\Tcw9\nGd4"}}},
        {"characters a record escapes", password(R"("password":"<Rfa46&Npk7'>")"),
         {{"<Rfa46&Npk7'>", "<Rfa46&Npk7'>"}}},
        {"non-ASCII text", password("\"password\":\"Kqg7\xC3\xBC" "8Wmz2\xC3\xB6\""),
         {{"Kqg7\xC3\xBC" "8Wmz2\xC3\xB6", "Kqg7\xC3\xBC" "8Wmz2\xC3\xB6"}}},
        {"key in other letter case", password(R"("PassWord":"Cc93Lkw")"), {{"Cc93Lkw", "Cc93Lkw"}}},
        {"key spelled with an escape", password(R"("\u0070assword":"Dd04Mnx")"), {{"Dd04Mnx", "Dd04Mnx"}}},
        {"key given twice", password(R"("password":"Ee15Nop","password":"Ff26Pqr")"),
         {{"Ee15Nop", "Ee15Nop"}, {"Ff26Pqr", "Ff26Pqr"}}},
        {"list given twice",
         credentials(R"({"passwords":[{"password":"Mm82Xyz"}],"passwords":[{"password":"Nn93Yza"}]})"),
         {{"Mm82Xyz", "Mm82Xyz"}, {"Nn93Yza", "Nn93Yza"}}},
        {"later in a list",
         credentials(R"({"passwords":[null,{"username":"ann"},{"username":"bob","password":"Gg37Rst"}]})"),
         {{"Gg37Rst", "Gg37Rst"}}},
        {"identification given twice",
         R"({"identification":{"credentials":{"passwords":[{"password":"Qq26Bcd"}]}},"identification":{"code":"x"}})",
         {{"Qq26Bcd", "Qq26Bcd"}}},
        {"PIN after a card, number before type, keys in other case",
         credentials(R"({"tags":[{"type":8192,"number":"CARD-0042"},{"NUMBER":"Hh48Tuv","Type":4096}]})"),
         {{"Hh48Tuv", "Hh48Tuv"}}},
        {"PIN with unicode escapes", credentials(R"({"tags":[{"type":4096,"number":"\u004aj59\u0055vw"}]})"),
         {{R"(\u004aj59\u0055vw)", "Jj59Uvw"}}},
        {"PIN number given twice", credentials(R"({"tags":[{"type":4096,"number":"Kk60Vwx","number":"Ll71Wxy"}]})"),
         {{"Kk60Vwx", "Kk60Vwx"}, {"Ll71Wxy", "Ll71Wxy"}}},
        {"event failing after its credentials were read",
         R"({"identification":{"credentials":{"passwords":[{"password":"Oo04Zab"}],)"
         R"("tags":[{"type":4096,"number":"Pp15Abc"}]}},"ts":"yesterday"})",
         {{"Oo04Zab", "Oo04Zab"}, {"Pp15Abc", "Pp15Abc"}},
         500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = post("access", c.body);
        // The status is checked first, because a body refused for some other reason would keep its
        // secrets out of the log without testing the masking.
        ASSERT_EQ(e.reply.status, c.status) << e.reply.body;
        if (c.status == 200) {
            // The event was written down, its secrets masked.
            ASSERT_EQ(e.records.size(), 2u);
            // The dump puts the mask in quotes, and the record escapes those quotes, hence the
            // backslashes. Finding it shows that the credentials were dumped, so the searches
            // below do not pass merely because they were left out.
            EXPECT_NE(e.records[0].find(R"(\"***\")"), std::string::npos) << e.records[0];
        }
        // The text is fetched anew for each case, after post has waited for the request-log
        // record, so it includes what this request wrote before that record.
        const std::string all = server_.stderr_text();
        for (const auto& secret : c.secrets) {
            for (const auto& form : forms_of(secret.spelled, secret.decoded)) {
                EXPECT_EQ(all.find(form), std::string::npos) << form << " in:\n" << all;
            }
        }
    }
}

}  // namespace
}  // namespace nodra::testing
