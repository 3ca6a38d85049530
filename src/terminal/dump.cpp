#include "terminal/dump.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "Orvane/model/device.pb.h"
#include "core/calendar.h"
#include "core/digits.h"
#include "schema/enumeration.h"
#include "schema/text_form.h"
#include "terminal/appender.h"

namespace nodra::model {
namespace {

// Room for the fixed parts of a status dump: labels, numbers, duration and
// the zone; the texts are added to it.
constexpr size_t kStatusRoom = 192;
constexpr size_t kAccessRoom = 128;

// ".ddd" for `frac` / 10^digits, trailing zeros dropped; nothing for 0.
void put_fraction(Appender& out, std::uint64_t frac, int digits) {
    if (frac == 0) return;
    char* at = out.room(1 + static_cast<size_t>(digits));
    *at++ = '.';
    put_digits(at, frac, digits);
    char* end = at + digits;
    while (end[-1] == '0') --end;
    out.done(end);
}

// `value` / 10^digits with the fraction's trailing zeros dropped: 1500, 3 -> "1.5".
void put_decimal(Appender& out, std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    out.put_number(value / scale);
    put_fraction(out, value % scale, digits);
}

// The shortest text that reads back as `v`, as std::to_chars writes it.
// Readings such as 21.5 or 36.25 are whole thousandths below 10000: their
// shortest text is then their exact decimal in fixed notation (no shorter
// decimal lies within half a step of the float, and the exponent form is
// never shorter), which is far cheaper to write than the general search.
void put_float(Appender& out, float v) {
    const double exact = v;
    if (exact > -10000 && exact < 10000) {
        const double thousandths = exact * 1000;  // exact: 24 bits times 10
        const auto whole = static_cast<std::int64_t>(thousandths);
        if (static_cast<double>(whole) == thousandths) {
            if (std::signbit(v)) out.put('-');
            const auto magnitude = static_cast<std::uint64_t>(whole < 0 ? -whole : whole);
            out.put_number(magnitude / 1000);
            put_fraction(out, magnitude % 1000, 3);
            return;
        }
    }
    out.put_number(v);
}

// A label and the text after it.
void put_text(Appender& out, std::string_view label, std::string_view text) {
    out.put(label);
    out.put(text);
}

void put_dump(Appender& out, const std::optional<IOAssociation>& a) {
    if (!a) return out.put("<nil>");
    put_text(out, "{Name:", a->Name);
    put_text(out, " IO:", a->IO);
    out.put('}');
}

void put_dump(Appender& out, const IOAssociations& list) {
    out.put('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.put(' ');
        put_dump(out, list[i]);
    }
    out.put(']');
}

void put_dump(Appender& out, const std::optional<IOActions>& a) {
    if (!a) return out.put("<nil>");
    out.put("{Inputs:");
    put_dump(out, a->Inputs);
    out.put(" Outputs:");
    put_dump(out, a->Outputs);
    out.put('}');
}

void put_duration(Appender& out, std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) return out.put("0s");
    if (ns < 0) out.put('-');
    std::uint64_t u = ns < 0 ? 0ULL - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (u < 1000) {
        out.put_number(u);
        out.put("ns");
    } else if (u < 1000000) {
        put_decimal(out, u, 3);
        out.put("\xC2\xB5s");
    } else if (u < 1000000000) {
        put_decimal(out, u, 6);
        out.put("ms");
    } else {
        const std::uint64_t secs = u / 1000000000;
        const std::uint64_t mins = secs / 60;
        if (mins >= 60) {
            out.put_number(mins / 60);
            out.put('h');
        }
        if (mins > 0) {
            out.put_number(mins % 60);
            out.put('m');
        }
        put_decimal(out, secs % 60 * 1000000000 + u % 1000000000, 9);
        out.put('s');
    }
}

void put_time(Appender& out, const Time& t) {
    char* const at = out.room(kDateTimeRoom);
    out.done(at + put_date_time(at, t.unix_seconds + t.offset_seconds, ' '));
    put_fraction(out, static_cast<std::uint64_t>(t.nanos), 9);
    if (t.utc) return out.put(" +0000 UTC");
    // The zone has no name here, so its offset stands for the name as well.
    const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    char zone[6] = {' ', t.offset_seconds < 0 ? '-' : '+'};
    put_digits(zone + 2, static_cast<std::uint64_t>(off / 3600), 2);
    put_digits(zone + 4, static_cast<std::uint64_t>(off / 60 % 60), 2);
    out.put(std::string_view(zone, sizeof zone));
    out.put(std::string_view(zone, sizeof zone));
}

// The text `put` makes, on its own.
template <class Put>
std::string format(Put put) {
    std::string out;
    {
        Appender appender(out, 64);
        put(appender);
    }
    return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    return format([d](Appender& out) { put_duration(out, d); });
}

std::string format_float(float v) {
    return format([v](Appender& out) { put_float(out, v); });
}

std::string format_time(const Time& t) {
    return format([&t](Appender& out) { put_time(out, t); });
}

std::string dump(const StatusRequest& r) {
    std::string out;
    append_dump(out, r);
    return out;
}

std::string dump(const AccessRequest& r) {
    std::string out;
    append_dump(out, r);
    return out;
}

void append_dump(std::string& out, const StatusRequest& r) {
    Appender a(out, kStatusRoom + r.SerialNumber.size() + r.Model.size() + r.Version.size() + r.Ip.size());
    put_text(a, "{SerialNumber:", r.SerialNumber);
    put_text(a, " Model:", r.Model);
    put_text(a, " Version:", r.Version);
    a.put(" Uptime:");
    put_duration(a, r.Uptime);
    a.put(" Temperature:");
    put_float(a, r.Temperature);
    put_text(a, " Ip:", r.Ip);
    a.put(" Timestamp:");
    put_time(a, r.Timestamp);
    a.put(" IOActions:");
    put_dump(a, r.IOActions);
    a.put('}');
}

void append_dump(std::string& out, const AccessRequest& r) {
    Appender a(out, kAccessRoom + r.SerialNumber.size());
    put_text(a, "{SerialNumber:", r.SerialNumber);
    a.put(" Identification:{");
    schema::append_text_form(a.text(), r.Identification);
    a.put("} Workcode:");
    a.put_number(r.Workcode);
    a.put(" InOut:");
    schema::append_enum_text(a.text(), static_cast<Orvane::model::InOut>(r.InOut));
    a.put(" Timestamp:");
    put_time(a, r.Timestamp);
    a.put('}');
}

}  // namespace nodra::model
