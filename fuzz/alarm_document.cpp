// The camera alarm document decoder. Beyond crashes and sanitizer reports it
// checks that a refused document leaves the record empty, and that reading
// ends with the root's end tag: bytes added after a document that decodes
// change nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "camera/alarm_document.h"
#include "check.h"

namespace {

using nodra::fuzz::require;
using nodra::tvt::Config;

// The values the service takes out of a document, and the list's shape.
std::string summary(const Config& c) {
    std::string s;
    for (const std::string* v : {&c.XMLName.Space, &c.XMLName.Local, &c.Text, &c.Version, &c.Xmlns, &c.SmartType.Text,
                                 &c.CurrentTime.Text, &c.Mac.Text, &c.Sn.Text, &c.PlateCount.Text, &c.ListInfo.Count}) {
        s.append(std::to_string(v->size())).append(":").append(*v);
    }
    for (const auto& item : c.ListInfo.Item) s.append("|").append(item.PlateNumber.Text);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Config config;
    if (nodra::MaybeError err = nodra::tvt::decode(body, config)) {
        require(summary(config) == summary(Config{}), "a refused document leaves the record empty", err->text());
        return 0;
    }
    require(config.XMLName.Local == "config", "a decoded document's root is config", config.XMLName.Local);
    Config followed;
    const nodra::MaybeError err = nodra::tvt::decode(std::string(body) + "</config><x>&y;\xff", followed);
    require(!err && summary(followed) == summary(config), "bytes after the root's end tag change nothing",
            err ? err->text() : summary(followed));
    return 0;
}
