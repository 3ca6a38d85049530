/*
 * Checks how parsed JSON is read into C++ records through tables of fields: a key picks a field,
 * and that field's lambda hands the value's node to the reader or to a further function for a
 * nested record. read_text parses a document, runs read_probe over its root and returns the record
 * together with the reader's failure, so a test sees both what was read and what went wrong. The
 * failure is kept in the one Reader passed down through the functions, which is why they return
 * nothing. Tests of single numbers, bytes, key choice and nested readers use a Reader directly.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/parser.h"

namespace nodra::json {
namespace {

// A small record family read the way a plain C++ record is meant to be read:
// a field table of lowerCamel keys, a reference, a list of references and a
// value with a reader of its own.
struct Port {
    std::string name;
    std::string io;
};

struct Ports {
    // Entries are optional so that a null in the document keeps its place: [{"name":"door"},null]
    // gives two entries, the second without a value.
    std::vector<std::optional<Port>> inputs;
    std::vector<std::optional<Port>> outputs;
};

// The members differ in type so that one document goes through string, signed, unsigned, floating
// and boolean reading. A key that is missing or null leaves its member at the default given here.
struct Probe {
    std::string serial_number;
    std::string kind;
    int64_t uptime = 0;
    float temperature = 0;
    uint32_t count = 0;
    bool on = false;
    std::string stamp;  // "ok..." texts only; anything else stops the reading
    std::optional<Ports> ports;
};

// Reads a record that may be absent. null drops it; any other node goes to `read`, which fills the
// record already there or a new default one.
template <class T, class Read>
void read_reference(Reader& r, const Node& node, std::optional<T>& ref, Read read) {
    if (node.is_null()) return ref.reset();
    // Reusing a present record is what lets a repeated key merge: {"io":"1"} read over a port
    // named "a" keeps the name. Calling emplace regardless would lose it.
    read(r, node, ref ? *ref : ref.emplace());
}

void read_port(Reader& r, const Node& node, Port& port) {
    // The lambdas refer to the reader and the port, so the table is good only for the length of
    // this call.
    const Field fields[] = {
        {"name", [&](const Node& v) { r.read(v, port.name); }},
        {"io", [&](const Node& v) { r.read(v, port.io); }},
    };
    r.read_object(node, fields);
}

void read_ports(Reader& r, const Node& node, Ports& ports) {
    // Fits read_port to optional elements, so a null in the list becomes an absent port and an
    // earlier element is read into. Both lists share it by reference, so it has to live until
    // read_object returns.
    auto element = [&](const Node& v, std::optional<Port>& port) { read_reference(r, v, port, read_port); };
    const Field fields[] = {
        {"inputs", [&](const Node& v) { r.read_list(v, ports.inputs, element); }},
        {"outputs", [&](const Node& v) { r.read_list(v, ports.outputs, element); }},
    };
    r.read_object(node, fields);
}

// null changes nothing, as with the plain scalars. A value that isn't a string beginning with "ok"
// stops the reader, which is stronger than a fault: it ends the reading.
void read_stamp(Reader& r, const Node& node, std::string& stamp) {
    if (node.is_null()) return;
    // A search backwards from position 0 can match only at the start, so this is a prefix test:
    // "ok 1" passes and "bad" does not. The kind is tested first, so the number 5 is turned away
    // whatever its text.
    if (node.kind != Kind::string || node.text.rfind("ok", 0) != 0) return r.stop(Failure::other("bad stamp"));
    stamp = node.text;
}

// The keys in this table are also the names used in a failure's path: a wrong value under
// SERIALNUMBER is reported at serialNumber.
void read_probe(Reader& r, const Node& node, Probe& probe) {
    const Field fields[] = {
        {"serialNumber", [&](const Node& v) { r.read(v, probe.serial_number); }},
        {"kind", [&](const Node& v) { r.read(v, probe.kind); }},
        {"uptime", [&](const Node& v) { r.read(v, probe.uptime); }},
        {"temperature", [&](const Node& v) { r.read(v, probe.temperature); }},
        {"count", [&](const Node& v) { r.read(v, probe.count); }},
        {"on", [&](const Node& v) { r.read(v, probe.on); }},
        {"stamp", [&](const Node& v) { read_stamp(r, v, probe.stamp); }},
        {"ports", [&](const Node& v) { read_reference(r, v, probe.ports, read_ports); }},
    };
    r.read_object(node, fields);
}

// What one reading left behind. The probe counts even when there is a failure, since members read
// before and after a fault are kept.
struct Outcome {
    Probe probe;
    std::optional<Failure> failure;
};

// `start` is what the record holds before the reading, which lets a test tell a member left alone
// from one reset.
Outcome read_text(const std::string& text, UnknownKeys unknown_keys = UnknownKeys::refuse, Probe start = {}) {
    Parsed parsed = parse(text, false);
    // A text that doesn't parse would say nothing about the reader. This is EXPECT because ASSERT
    // returns without a value, which doesn't compile in a function that has to return one.
    EXPECT_FALSE(parsed.failure) << text;
    Reader reader(unknown_keys);
    Outcome out{std::move(start), std::nullopt};
    read_probe(reader, parsed.value, out.probe);
    // Copied out because the reader ends with this function.
    out.failure = reader.failure();
    return out;
}

TEST(ReaderTest, ReadsARecordWithReferencesAndLists) {
    const Outcome out = read_text(R"({"serialNumber":"SN1","uptime":90000000000,"temperature":36.6,"count":4294967295,
        "on":true,"stamp":"ok 1","ports":{"inputs":[{"name":"door","io":"1"},null],"outputs":[]}})");
    ASSERT_FALSE(out.failure) << out.failure->message();
    EXPECT_EQ(out.probe.serial_number, "SN1");
    // 90000000000 needs more than 32 bits, so a narrower step on the way would show. The count
    // below is the largest uint32_t.
    EXPECT_EQ(out.probe.uptime, 90000000000);
    EXPECT_FLOAT_EQ(out.probe.temperature, 36.6f);
    EXPECT_EQ(out.probe.count, 4294967295u);
    EXPECT_TRUE(out.probe.on);
    EXPECT_EQ(out.probe.stamp, "ok 1");
    ASSERT_TRUE(out.probe.ports);
    ASSERT_EQ(out.probe.ports->inputs.size(), 2u);
    EXPECT_EQ(out.probe.ports->inputs[0]->name, "door");
    EXPECT_FALSE(out.probe.ports->inputs[1]);  // a null element stays as an absent entry
    EXPECT_TRUE(out.probe.ports->outputs.empty());
}

TEST(ReaderTest, KeysMatchExactlyOrByCaseFolding) {
    struct Case {
        std::string key;
        bool matches;
    };
    // The keys that must not match are near misses: an underscore, a letter too few, a letter too
    // many, and U+00DF, which doesn't fold to a single s.
    for (const Case& c : {Case{"serialNumber", true}, Case{"SERIALNUMBER", true}, Case{"serialnumber", true},
                          Case{"SerialNumber", true},
                          Case{"\xC5\xBF"
                               "erialNumber",
                               true},  // U+017F LONG S
                          Case{"serial_number", false}, Case{"serialNumbe", false}, Case{"serialNumberX", false},
                          Case{"\xC3\x9F"
                               "erialNumber",
                               false}}) {
        const Outcome out = read_text("{\"" + c.key + "\":\"S\"}");
        EXPECT_EQ(out.probe.serial_number == "S", c.matches) << c.key;
        // A key without a field is refused by default, so a failure has to appear exactly where
        // the serial number stays unread.
        EXPECT_EQ(!out.failure, c.matches) << c.key;
    }
    // U+212A KELVIN SIGN folds to k.
    EXPECT_EQ(read_text("{\"\xE2\x84\xAA"
                        "IND\":\"x\"}")
                  .probe.kind,
              "x");
}

TEST(ReaderTest, AnExactMatchWinsOverAnEarlierCaseFoldedOne) {
    Parsed parsed = parse(R"({"value":"v","VALUE":"w"})", false);
    std::string upper, lower;
    Reader reader;
    // The order of the table matters: "Value" stands first, so a search content with the first
    // folded match would put "v" into upper.
    const Field fields[] = {
        {"Value", [&](const Node& v) { reader.read(v, upper); }},
        {"value", [&](const Node& v) { reader.read(v, lower); }},
    };
    reader.read_object(parsed.value, fields);
    EXPECT_EQ(lower, "v");  // "value" exactly
    EXPECT_EQ(upper, "w");  // "VALUE" folds to both; the first in the table takes it
}

TEST(ReaderTest, MembersInAnyOrderReachTheirFields) {
    // Against the table's order, with keys coming back after others and a
    // case-folded key after an exact one.
    const Outcome out = read_text(
        R"({"on":true,"count":7,"temperature":2.5,"uptime":3,"KIND":"k","serialNumber":"A","count":8,"kind":"j","on":false})");
    ASSERT_FALSE(out.failure) << out.failure->message();
    // Later members win: "KIND" gives "k" and then "kind" gives "j", count goes from 7 to 8, and
    // on from true to false.
    EXPECT_EQ(out.probe.serial_number, "A");
    EXPECT_EQ(out.probe.kind, "j");
    EXPECT_EQ(out.probe.uptime, 3);
    EXPECT_EQ(out.probe.temperature, 2.5f);
    EXPECT_EQ(out.probe.count, 8u);
    EXPECT_FALSE(out.probe.on);
    // The table's last field comes first and its first field second; the unknown key after them
    // must still be noticed.
    const Outcome unknown = read_text(R"({"ports":null,"serialNumber":"A","bogus":1})");
    ASSERT_TRUE(unknown.failure);
    EXPECT_EQ(unknown.failure->text, R"(json: unknown field "bogus")");
}

struct Fault {
    std::string text;
    Failure::Kind kind;
    // Field names from the tables joined with dots. Empty at the top level, and for unknown_field
    // and other.
    std::string path;
    // Bytes of the text up to where the fault is placed: in {"uptime":1e3} ten bytes precede the
    // number and it has three, so 13. Stays 0 for unknown_field and other.
    size_t position;
    std::string message;  // unknown_field and other
};

using K = Failure::Kind;

TEST(ReaderTest, ReportsTheFirstFaultInDocumentOrder) {
    // For an object or list of the wrong type the position stops at its opening bracket, byte 20
    // in {"ports":{"inputs":{}}}. The range cases sit just outside their types:
    // 9223372036854775808 is one above the int64_t maximum and 4294967296 one above that of
    // uint32_t, while 1e39 would fit a double but not a float.
    const Fault cases[] = {
        // Top level: the position counts up to the opening bracket, blanks before it included.
        Fault{"[]", K::wrong_type, "", 1, ""}, Fault{"  [1]", K::wrong_type, "", 3, ""},
        Fault{"\"x\"", K::wrong_type, "", 3, ""}, Fault{"42", K::wrong_type, "", 2, ""},
        // A scalar: up to and including its last byte.
        Fault{R"({"serialNumber":5})", K::wrong_type, "serialNumber", 17, ""},
        Fault{R"({"serialNumber" : 12345 })", K::wrong_type, "serialNumber", 23, ""},
        Fault{R"({"SERIALNUMBER":true})", K::wrong_type, "serialNumber", 20, ""},
        Fault{R"({"on":"true"})", K::wrong_type, "on", 12, ""},
        Fault{R"({"ports":[]})", K::wrong_type, "ports", 10, ""},
        Fault{R"({"ports":{"inputs":{}}})", K::wrong_type, "ports.inputs", 20, ""},
        // Lists add nothing to the path.
        Fault{R"({"ports":{"inputs":[{"name":"a"},{"name":1}]}})", K::wrong_type, "ports.inputs.name", 42, ""},
        Fault{R"({"ports":{"inputs":["x"]}})", K::wrong_type, "ports.inputs", 23, ""},
        // Integers: no fraction, no exponent, within range; unsigned takes no sign.
        Fault{R"({"uptime":1.5})", K::wrong_type, "uptime", 13, ""},
        Fault{R"({"uptime":1e3})", K::wrong_type, "uptime", 13, ""},
        Fault{R"({"uptime":9223372036854775808})", K::wrong_type, "uptime", 29, ""},
        Fault{R"({"count":4294967296})", K::wrong_type, "count", 19, ""},
        Fault{R"({"count":-1})", K::wrong_type, "count", 11, ""},
        Fault{R"({"count":-0})", K::wrong_type, "count", 11, ""},
        Fault{R"({"temperature":1e39})", K::wrong_type, "temperature", 19, ""},
        Fault{R"({"temperature":"1"})", K::wrong_type, "temperature", 18, ""},
        // Unknown keys, quoted with a backslash before " and \.
        Fault{R"({"bogus":1})", K::unknown_field, "", 0, R"(json: unknown field "bogus")"},
        Fault{R"({"a\"b\\c":1})", K::unknown_field, "", 0, R"(json: unknown field "a\"b\\c")"},
        Fault{R"({"ports":{"inputs":[{"nam":"x"}]}})", K::unknown_field, "", 0, R"(json: unknown field "nam")"},
        // The first fault in document order wins, and reading goes on past it.
        Fault{R"({"bogus":1,"uptime":"x"})", K::unknown_field, "", 0, R"(json: unknown field "bogus")"},
        Fault{R"({"uptime":"x","bogus":1})", K::wrong_type, "uptime", 13, ""},
        // A reader's own stop wins over an earlier fault.
        Fault{R"({"uptime":"x","stamp":"bad"})", K::other, "", 0, "bad stamp"},
        Fault{R"({"stamp":5,"bogus":1})", K::other, "", 0, "bad stamp"}};
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.text);
        const Outcome out = read_text(c.text);
        // ASSERT leaves the test here if there is no failure, because the checks below dereference
        // it.
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.failure->kind, c.kind);
        EXPECT_EQ(out.failure->path, c.path);
        EXPECT_EQ(out.failure->position, c.position);
        // Checked for wrong_type as well, where the empty message in the table demands an empty
        // text.
        EXPECT_EQ(out.failure->text, c.message);
    }
}

TEST(ReaderTest, ReadingGoesOnAfterAFaultButNotAfterAStop) {
    const Outcome faulted = read_text(R"({"uptime":"x","serialNumber":"S"})");
    EXPECT_EQ(faulted.failure->kind, K::wrong_type);
    EXPECT_EQ(faulted.probe.serial_number, "S");

    // serialNumber comes after the stop and stays empty, whereas in the faulted document above it
    // was still read.
    const Outcome stopped = read_text(R"({"ports":{"inputs":[{"name":"a"}]},"stamp":"bad","serialNumber":"S"})");
    EXPECT_EQ(stopped.failure->kind, K::other);
    EXPECT_EQ(stopped.probe.serial_number, "");
}

TEST(ReaderTest, UnknownKeysCanBeSkipped) {
    // The skipped value is an object holding a list, so skipping has to cover nested values and
    // not just scalars.
    const Outcome out = read_text(R"({"bogus":{"x":[1]},"serialNumber":"S"})", UnknownKeys::skip);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(out.probe.serial_number, "S");
}

TEST(ReaderTest, KeysGivenTwiceAreAppliedInOrder) {
    EXPECT_EQ(read_text(R"({"serialNumber":"A","serialNumber":"B"})").probe.serial_number, "B");
    // null leaves a scalar as it is...
    EXPECT_EQ(read_text(R"({"serialNumber":"A","serialNumber":null})").probe.serial_number, "A");
    // ...a second object reads into the record the first one made...
    const Outcome merged = read_text(R"({"ports":{"inputs":[{"name":"a"}]},"ports":{"outputs":[{"io":"2"}]}})");
    // The second "ports" names only outputs, so the entry in inputs must survive it.
    ASSERT_TRUE(merged.probe.ports);
    ASSERT_EQ(merged.probe.ports->inputs.size(), 1u);
    EXPECT_EQ(merged.probe.ports->outputs.size(), 1u);
    // ...and a list's elements read into the earlier elements.
    const Outcome lists = read_text(R"({"ports":{"inputs":[{"name":"a"},{"name":"b"}],"inputs":[{"io":"1"}]}})");
    // The second list has one element, so "b" is dropped. The entry left keeps its name from the
    // first list and takes io from the second.
    ASSERT_EQ(lists.probe.ports->inputs.size(), 1u);
    EXPECT_EQ(lists.probe.ports->inputs[0]->name, "a");
    EXPECT_EQ(lists.probe.ports->inputs[0]->io, "1");
    // null makes a reference absent and a list empty.
    EXPECT_FALSE(read_text(R"({"ports":{},"ports":null})").probe.ports);
    EXPECT_TRUE(read_text(R"({"ports":{"inputs":[{}],"inputs":null}})").probe.ports->inputs.empty());
}

TEST(ReaderTest, TopLevelNullLeavesTheRecordAsItIs) {
    Probe start;
    // Set beforehand to tell a record left alone from one put back to its defaults.
    start.serial_number = "kept";
    const Outcome out = read_text(" null ", UnknownKeys::refuse, start);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(out.probe.serial_number, "kept");
}

TEST(ReaderTest, NumbersConvertAtTheEdgesOfTheirRanges) {
    // Reads one literal into a number whose type picks the overload of read, and returns true if
    // there was no fault. A new Reader for each call keeps an earlier fault out of later results.
    auto read_one = [](const std::string& literal, auto& out) {
        Parsed parsed = parse(literal, false);
        Reader reader;
        reader.read(parsed.value, out);
        return !reader.failure();
    };
    int64_t i64 = 0;
    EXPECT_TRUE(read_one("-9223372036854775808", i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    int32_t i32 = 7;
    // One above the int32_t maximum of 2147483647.
    EXPECT_FALSE(read_one("2147483648", i32));
    EXPECT_EQ(i32, 7);  // a fault leaves the value as it was
    // A signed type takes -0 as 0, while the unsigned count above refuses it for its sign.
    EXPECT_TRUE(read_one("-0", i32));
    EXPECT_EQ(i32, 0);
    uint64_t u64 = 0;
    EXPECT_TRUE(read_one("18446744073709551615", u64));
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());

    float f = 1;
    EXPECT_TRUE(read_one("3.4028235e38", f));
    EXPECT_EQ(f, std::numeric_limits<float>::max());
    // Too large for a float, whose maximum is about 3.4028e38, though a double could hold it.
    EXPECT_FALSE(read_one("3.5e38", f));
    EXPECT_TRUE(read_one("-1e-50", f));  // too small rounds to zero, keeping the sign
    EXPECT_EQ(f, 0.0f);
    // -0.0f compares equal to 0.0f, so the check above can't see the sign.
    EXPECT_TRUE(std::signbit(f));
    double d = 0;
    EXPECT_TRUE(read_one("1E+2", d));
    EXPECT_EQ(d, 100.0);
    // Beyond the largest double, about 1.8e308. Too large is a fault; too small, as below, is not.
    EXPECT_FALSE(read_one("1e309", d));
    EXPECT_TRUE(read_one("0.000000000000000000000000000000000000000000000000001e-400", d));
    EXPECT_EQ(d, 0.0);
}

// One literal and its result. Without a fault, `bytes` is what must be read; with one, fault_text
// is the failure's text, which is empty for wrong_type.
struct Bytes {
    std::string literal;
    std::string bytes;       // when read
    std::optional<K> fault;  // else
    std::string fault_text;
};

TEST(ReaderTest, BytesAreBase64OrByteArrays) {
    // Line breaks within base64 are passed over, so the third case still gives ABC. "AAE" lacks
    // its padding and is reported at byte 0, where its group of four begins, but "QU*D" at the bad
    // byte itself, 2. Array elements must be integers from 0 to 255, so 1.0 and "1" are refused.
    // The array's expected string is given its length, 3, because its first byte is NUL.
    const Bytes cases[] = {Bytes{R"("QUJD")", "ABC", {}, ""},
                           Bytes{R"("QUI=")", "AB", {}, ""},
                           Bytes{R"("QU\r\nJD")", "ABC", {}, ""},
                           Bytes{R"("")", "", {}, ""},
                           Bytes{"[0,1,255]", std::string("\x00\x01\xFF", 3), {}, ""},
                           Bytes{"[]", "", {}, ""},
                           Bytes{"null", "", {}, ""},
                           Bytes{R"("AAE")", "", K::other, "illegal base64 data at input byte 0"},
                           Bytes{R"("QU*D")", "", K::other, "illegal base64 data at input byte 2"},
                           Bytes{"[256]", "", K::wrong_type, ""},
                           Bytes{"[-1]", "", K::wrong_type, ""},
                           Bytes{"[1.0]", "", K::wrong_type, ""},
                           Bytes{R"(["1"])", "", K::wrong_type, ""},
                           Bytes{"5", "", K::wrong_type, ""},
                           Bytes{"{}", "", K::wrong_type, ""}};
    for (const Bytes& c : cases) {
        SCOPED_TRACE(c.literal);
        Parsed parsed = parse(c.literal, false);
        ASSERT_FALSE(parsed.failure);
        Reader reader;
        // No case yields "old", so null, "" and [] are seen to empty the string. For null this
        // differs from read, which leaves a scalar as it is.
        std::string bytes = "old";
        reader.read_bytes(parsed.value, bytes);
        if (!c.fault) {
            EXPECT_FALSE(reader.failure());
            EXPECT_EQ(bytes, c.bytes);
            continue;
        }
        ASSERT_TRUE(reader.failure());
        EXPECT_EQ(reader.failure()->kind, *c.fault);
        EXPECT_EQ(reader.failure()->text, c.fault_text);
        // Only failed base64 is held to this; after a wrong_type the contents are not checked.
        if (*c.fault == K::other) {
            EXPECT_EQ(bytes, "old");  // undecodable text leaves the bytes as they were
        }
    }
}

TEST(ReaderTest, NestedReaderKeepsThePathAndItsOwnFaults) {
    Parsed parsed = parse(R"({"ports":{"x":1,"name":1}})", false);
    Reader outer;
    // Declared outside the lambda because the nested reader is gone once the lambda returns.
    std::optional<Failure> inner_failure;
    auto read_ports_apart = [&](const Node& v) {
        // The nested reader takes over the path reached so far, so its fault is at "ports.name"
        // and not "name". Its rule for unknown keys and its failure are its own.
        Reader inner = outer.nested(UnknownKeys::skip);
        std::string name;
        const Field fields[] = {{"name", [&](const Node& n) { inner.read(n, name); }}};
        inner.read_object(v, fields);
        inner_failure = inner.failure();
    };
    const Field fields[] = {{"ports", read_ports_apart}};
    outer.read_object(parsed.value, fields);
    // The fault doesn't pass to the outer reader, so code that nests a reader has to look at the
    // inner failure itself.
    EXPECT_FALSE(outer.failure());
    ASSERT_TRUE(inner_failure);
    EXPECT_EQ(inner_failure->kind, K::wrong_type);  // "x" skipped; "name" faulted
    EXPECT_EQ(inner_failure->path, "ports.name");
}

}  // namespace
}  // namespace nodra::json
