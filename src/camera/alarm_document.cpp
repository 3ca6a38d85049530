#include "camera/alarm_document.h"

// The library is built with DTD support (as Debian's libexpat1 is); the header
// declares the billion-laughs settings only when XML_DTD is defined.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

namespace nodra::tvt {
namespace {

// ---------------------------------------------------------------------------
// Names
//
// Elements and attributes bind by local name, whatever prefix they carry and
// whether or not a declaration binds it, so expat runs without namespace
// processing (which refuses an unbound prefix) and hands names over as
// written: "prefix:local" or "local". A namespace declaration is then an
// attribute like any other: "xmlns", or "xmlns:p" with the local name p.

std::string_view localName(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The root's name with its namespace: the one the root's own declarations
// bind to its prefix (or, without a prefix, the default namespace it
// declares), since no other declaration is in scope at the root. An unbound
// prefix stands for no namespace.
Name rootName(std::string_view name, const XML_Char** atts) {
    const size_t colon = name.find(':');
    std::string declaration = "xmlns";
    if (colon != std::string_view::npos) {
        const std::string_view prefix = name.substr(0, colon);
        if (prefix == "xml") return Name{"http://www.w3.org/XML/1998/namespace", std::string(localName(name))};
        declaration.append(":").append(prefix);
    }
    Name root{"", std::string(localName(name))};
    for (int i = 0; atts[i] != nullptr; i += 2) {
        if (atts[i] == declaration) root.Space = atts[i + 1];
    }
    return root;
}

// One attribute as the binding sees it: its local name and its value.
struct Attr {
    std::string_view local;
    std::string_view value;
};
using Attrs = std::span<const Attr>;

// Each attribute named `local` replaces `dst`, in document order (the last one
// wins when several carry the same local name in different namespaces).
void bindAttr(Attrs attrs, std::string_view local, std::string& dst) {
    for (const Attr& a : attrs) {
        if (a.local == local) dst.assign(a.value);
    }
}

// ---------------------------------------------------------------------------
// Binding frames
//
// One frame per open element. `text` receives the character data standing
// directly inside the element; `child` maps a child element's local name to
// the frame that binds it. A default frame (no text, no child) is a skipped
// element: its text is dropped and every element inside it is skipped too.
//
// A frame may point into a list (`Enum`, `Item`). That stays valid: a list only
// grows while its owner's frame is the top of the stack, i.e. while none of the
// list's entries is open.
struct Frame {
    using ChildFn = Frame (*)(void* record, std::string_view local, Attrs attrs);
    std::string* text = nullptr;
    void* record = nullptr;
    ChildFn child = nullptr;
};

// Opening an element for a record: a repeated single element is read again
// into the same record, so its text starts over and each attribute it carries
// replaces the earlier value; nested lists keep their entries and append.
Frame open(TypedValue& v, Attrs attrs) {
    v.Text.clear();
    bindAttr(attrs, "type", v.Type);
    return Frame{&v.Text, &v, nullptr};
}

Frame open(CountedValue& v, Attrs attrs) {
    v.Text.clear();
    bindAttr(attrs, "type", v.Type);
    bindAttr(attrs, "count", v.Count);
    return Frame{&v.Text, &v, nullptr};
}

Frame open(std::string& text, Attrs) {
    text.clear();
    return Frame{&text, nullptr, nullptr};
}

Frame childOf(EnumList& r, std::string_view n, Attrs a);
Frame childOf(Point& r, std::string_view n, Attrs a);
Frame childOf(TypeLists& r, std::string_view n, Attrs a);
Frame childOf(TargetImage& r, std::string_view n, Attrs a);
Frame childOf(PlateItem& r, std::string_view n, Attrs a);
Frame childOf(PlateList& r, std::string_view n, Attrs a);
Frame childOf(Config& r, std::string_view n, Attrs a);

template <class R>
Frame childThunk(void* record, std::string_view local, Attrs attrs) {
    return childOf(*static_cast<R*>(record), local, attrs);
}

template <class R>
Frame recordFrame(R& r) {
    return Frame{&r.Text, &r, &childThunk<R>};
}

// A record element: its text starts afresh and its children go to childOf().
template <class R>
Frame open(R& r, Attrs) {
    r.Text.clear();
    return recordFrame(r);
}

Frame open(PlateList& r, Attrs attrs) {
    bindAttr(attrs, "type", r.Type);
    bindAttr(attrs, "count", r.Count);
    return open<PlateList>(r, attrs);
}

template <class T>
Frame append(std::vector<T>& list, Attrs attrs) {
    list.emplace_back();
    return open(list.back(), attrs);
}

// Child elements, matched exactly and case-sensitively by local name.

Frame childOf(EnumList& r, std::string_view n, Attrs a) {
    if (n == "enum") return append(r.Enum, a);
    return {};
}

Frame childOf(Point& r, std::string_view n, Attrs a) {
    if (n == "x") return open(r.X, a);
    if (n == "y") return open(r.Y, a);
    return {};
}

Frame childOf(TypeLists& r, std::string_view n, Attrs a) {
    if (n == "openAlramObj") return open(r.OpenAlramObj, a);
    if (n == "subscribeRelation") return open(r.SubscribeRelation, a);
    if (n == "perStatus") return open(r.PerStatus, a);
    if (n == "targetType") return open(r.TargetType, a);
    return {};
}

Frame childOf(TargetImage& r, std::string_view n, Attrs a) {
    if (n == "dataType") return open(r.DataType, a);
    if (n == "targetType") return open(r.TargetType, a);
    if (n == "width") return open(r.Width, a);
    if (n == "height") return open(r.Height, a);
    if (n == "targetBase64Length") return open(r.TargetBase64Length, a);
    if (n == "targetBase64Data") return open(r.TargetBase64Data, a);
    return {};
}

Frame childOf(PlateItem& r, std::string_view n, Attrs a) {
    if (n == "image") return open(r.Image, a);
    if (n == "vehiceId") return open(r.VehiceId, a);
    if (n == "plateNumber") return open(r.PlateNumber, a);
    if (n == "plateCharCount") return open(r.PlateCharCount, a);
    if (n == "vehicleListType") return open(r.VehicleListType, a);
    if (n == "PlateWidth") return open(r.PlateWidth, a);
    if (n == "PlateHeight") return open(r.PlateHeight, a);
    if (n == "SourceImageWidth") return open(r.SourceImageWidth, a);
    if (n == "SourceImageHeight") return open(r.SourceImageHeight, a);
    if (n == "leftTop") return open(r.LeftTop, a);
    if (n == "rightTop") return open(r.RightTop, a);
    if (n == "leftBottom") return open(r.LeftBottom, a);
    if (n == "rightBottom") return open(r.RightBottom, a);
    if (n == "PlateConfidence") return open(r.PlateConfidence, a);
    if (n == "plateColor") return open(r.PlateColor, a);
    if (n == "plateColorRate") return open(r.PlateColorRate, a);
    if (n == "plateStyle") return open(r.PlateStyle, a);
    if (n == "vehiceColor") return open(r.VehiceColor, a);
    if (n == "plateAngleH") return open(r.PlateAngleH, a);
    if (n == "plateAngleV") return open(r.PlateAngleV, a);
    if (n == "targetImageData") return open(r.TargetImageData, a);
    if (n == "vehicleDirect") return open(r.VehicleDirect, a);
    return {};
}

Frame childOf(PlateList& r, std::string_view n, Attrs a) {
    if (n == "item") return append(r.Item, a);
    return {};
}

Frame childOf(Config& r, std::string_view n, Attrs a) {
    if (n == "types") return open(r.Types, a);
    if (n == "smartType") return open(r.SmartType, a);
    if (n == "subscribeOption") return open(r.SubscribeOption, a);
    if (n == "currentTime") return open(r.CurrentTime, a);
    if (n == "mac") return open(r.Mac, a);
    if (n == "sn") return open(r.Sn, a);
    if (n == "deviceName") return open(r.DeviceName, a);
    if (n == "relativeTime") return open(r.RelativeTime, a);
    if (n == "jpegItemCount") return open(r.JpegItemCount, a);
    if (n == "plateCount") return open(r.PlateCount, a);
    if (n == "softwareVersion") return open(r.SoftwareVersion, a);
    if (n == "softwareBuildDate") return open(r.SoftwareBuildDate, a);
    if (n == "listInfo") return open(r.ListInfo, a);
    return {};
}

// ---------------------------------------------------------------------------
// XML declaration

std::string lowerCase(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool equalsUtf8(std::string_view enc) { return lowerCase(std::string(enc)) == "utf-8"; }

// The error of a document that is not well-formed.
Error notWellFormed(unsigned long line, std::string_view reason) {
    return Error("XML syntax error on line " + std::to_string(line) + ": " + std::string(reason));
}

// The rules for an XML declaration's version and encoding (absent: accepted).
MaybeError checkDeclaration(const char* version, const char* encoding) {
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
        return Error("unsupported XML version \"" + std::string(version) + "\": only version 1.0 is supported");
    }
    if (encoding != nullptr && !equalsUtf8(encoding)) {
        return Error("unsupported XML encoding \"" + std::string(encoding) + "\": only UTF-8 is supported");
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Prolog
//
// The reading passes over everything ahead of the root's start tag, stray text
// included, and expat refuses text in the prolog and an XML declaration that is
// not the very first thing of the input. So before parsing, the prolog is
// scanned: comments and processing instructions are left for expat; stray text
// is blanked; an XML declaration that is not at the start is checked by the
// same rules as one at the start and then blanked.
//
// The document type declaration is blanked too, whatever it declares, so that
// expat never learns of an entity: no entity, internal or external, general or
// parameter, is ever expanded or loaded (a "billion laughs" document of a few
// hundred bytes would otherwise expand to gigabytes), and a reference to one
// in the document is an undefined entity, as without a declaration. One that
// never ends is blanked to the end of the input, which then holds no element.
//
// Blanking keeps every line end, so expat's line numbers stay right. Anything
// the scan does not understand is left alone for expat to judge; expat stops
// at it, before anything that follows.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the pseudo-attributes of an XML declaration's body (between "<?xml"
// and "?>"). False when they cannot be read; expat then reports the document.
bool readDeclaration(std::string_view body, std::optional<std::string>& version,
                     std::optional<std::string>& encoding) {
    size_t i = 0;
    while (true) {
        while (i < body.size() && isSpace(body[i])) ++i;
        if (i == body.size()) return true;
        size_t nameStart = i;
        while (i < body.size() && !isSpace(body[i]) && body[i] != '=') ++i;
        std::string_view name = body.substr(nameStart, i - nameStart);
        while (i < body.size() && isSpace(body[i])) ++i;
        if (i == body.size() || body[i] != '=') return false;
        ++i;
        while (i < body.size() && isSpace(body[i])) ++i;
        if (i == body.size() || (body[i] != '"' && body[i] != '\'')) return false;
        size_t close = body.find(body[i], i + 1);
        if (close == std::string_view::npos) return false;
        std::string value(body.substr(i + 1, close - i - 1));
        i = close + 1;
        if (name == "version") version = std::move(value);
        if (name == "encoding") encoding = std::move(value);
    }
}

// End (one past '>') of the document type declaration starting at `at`, or npos.
size_t skipDoctype(std::string_view in, size_t at) {
    bool inSubset = false;
    size_t i = at + std::strlen("<!DOCTYPE");
    while (i < in.size()) {
        std::string_view rest = in.substr(i);
        char c = in[i];
        if (inSubset && rest.starts_with("<!--")) {
            size_t end = in.find("-->", i + 4);
            if (end == std::string_view::npos) return end;
            i = end + 3;
        } else if (inSubset && rest.starts_with("<?")) {
            size_t end = in.find("?>", i + 2);
            if (end == std::string_view::npos) return end;
            i = end + 2;
        } else if (c == '"' || c == '\'') {
            size_t end = in.find(c, i + 1);
            if (end == std::string_view::npos) return end;
            i = end + 1;
        } else if (!inSubset && c == '[') {
            inSubset = true;
            ++i;
        } else if (inSubset && c == ']') {
            inSubset = false;
            ++i;
        } else if (!inSubset && c == '>') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// Blanks stray text and misplaced XML declarations of the prolog; `copy` is
// filled (and `changed` set) only when something had to be blanked.
MaybeError passOverProlog(std::string_view in, std::string& copy, bool& changed) {
    auto blank = [&](size_t from, size_t to) {
        if (!changed) {
            copy.assign(in);
            changed = true;
        }
        for (size_t k = from; k < to; ++k) {
            if (copy[k] != '\n' && copy[k] != '\r') copy[k] = ' ';
        }
    };
    size_t i = in.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const size_t start = i;
    while (i < in.size()) {
        std::string_view rest = in.substr(i);
        if (isSpace(in[i])) {
            ++i;
        } else if (in[i] != '<') {
            size_t end = std::min(in.find('<', i), in.size());
            blank(i, end);
            i = end;
        } else if (rest.starts_with("<?")) {
            size_t end = in.find("?>", i + 2);
            if (end == std::string_view::npos) break;
            bool isDecl = rest.starts_with("<?xml") && rest.size() > 5 && (isSpace(rest[5]) || rest[5] == '?');
            if (isDecl && i != start) {
                std::optional<std::string> version, encoding;
                if (!readDeclaration(in.substr(i + 5, end - i - 5), version, encoding)) break;
                if (auto err = checkDeclaration(version ? version->c_str() : nullptr,
                                                encoding ? encoding->c_str() : nullptr)) {
                    return err;
                }
                blank(i, end + 2);
            }
            i = end + 2;
        } else if (rest.starts_with("<!--")) {
            size_t end = in.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            const size_t end = std::min(skipDoctype(in, i), in.size());
            blank(i, end);
            i = end;
        } else {
            break;  // the root's start tag, or something expat will refuse
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The reader

struct Reader {
    XML_Parser parser = nullptr;
    Config* out = nullptr;
    std::vector<Frame> stack;
    std::vector<Attr> attrs;
    bool rootStarted = false;
    bool rootDone = false;
    bool stopped = false;  // expat may still deliver a few events after XML_StopParser
    std::optional<Error> failure;

    unsigned long line() const { return static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)); }

    void stop() {
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void fail(Error err) {
        if (!failure) failure = std::move(err);
        stop();
    }

    void startElement(const XML_Char* name, const XML_Char** atts) {
        if (stopped) return;
        attrs.clear();
        for (int i = 0; atts[i] != nullptr; i += 2) {
            attrs.push_back(Attr{localName(atts[i]), atts[i + 1]});
        }

        if (stack.empty()) {
            rootStarted = true;
            Name root = rootName(name, atts);
            if (root.Local != "config") {
                fail(Error("expected element type <config> but have <" + root.Local + ">"));
                return;
            }
            out->XMLName = std::move(root);
            bindAttr(attrs, "version", out->Version);
            bindAttr(attrs, "xmlns", out->Xmlns);
            stack.push_back(recordFrame(*out));
        } else {
            const Frame& top = stack.back();
            stack.push_back(top.child != nullptr ? top.child(top.record, localName(name), attrs) : Frame{});
        }
    }

    void endElement() {
        if (stopped) return;
        stack.pop_back();
        if (stack.empty()) {
            // Reading ends with the root's end tag: whatever follows is never read.
            rootDone = true;
            stop();
        }
    }

    void characters(const XML_Char* s, int len) {
        if (stopped || stack.empty()) return;
        if (std::string* text = stack.back().text) text->append(s, static_cast<size_t>(len));
    }

    void xmlDecl(const XML_Char* version, const XML_Char* encoding) {
        if (stopped) return;
        if (auto err = checkDeclaration(version, encoding)) fail(std::move(*err));
    }
};

Reader& self(void* userData) { return *static_cast<Reader*>(userData); }

void XMLCALL onStart(void* u, const XML_Char* name, const XML_Char** atts) { self(u).startElement(name, atts); }
void XMLCALL onEnd(void* u, const XML_Char*) { self(u).endElement(); }
void XMLCALL onCharacters(void* u, const XML_Char* s, int len) { self(u).characters(s, len); }
void XMLCALL onXmlDecl(void* u, const XML_Char* version, const XML_Char* encoding, int) {
    self(u).xmlDecl(version, encoding);
}
MaybeError parse(std::string_view body, Config& out) {
    // A byte order mark of UTF-16 would make expat read the input as UTF-16,
    // whatever encoding the parser is created with; the input is UTF-8.
    if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
        return notWellFormed(1, "invalid UTF-8");
    }
    std::string blanked;
    bool changed = false;
    if (auto err = passOverProlog(body, blanked, changed)) return err;
    if (changed) body = blanked;

    // "UTF-8" as the parser's encoding: expat reads the input as UTF-8 and does
    // not switch to another encoding that a declaration names; such a
    // declaration is refused by onXmlDecl.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) return Error("cannot create XML parser");
    XML_Parser p = parser.get();

    Reader reader;
    reader.parser = p;
    reader.out = &out;
    XML_SetUserData(p, &reader);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onCharacters);
    XML_SetXmlDeclHandler(p, onXmlDecl);
    // A second line behind the blanked document type declaration: expat
    // would read no external subset or parameter entity, and would bound the
    // expansion of entities.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4)
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 100.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1024 * 1024);
#endif

    // XML_Parse takes an int length: feed very large inputs in pieces.
    constexpr size_t kPiece = static_cast<size_t>(std::numeric_limits<int>::max()) / 2;
    XML_Status status = XML_STATUS_OK;
    size_t offset = 0;
    do {
        size_t len = std::min(body.size() - offset, kPiece);
        bool final = offset + len == body.size();
        status = XML_Parse(p, body.empty() ? "" : body.data() + offset, static_cast<int>(len), final);
        offset += len;
        if (status != XML_STATUS_OK || final) break;
    } while (true);

    if (reader.failure) return reader.failure;
    // The root's end tag stopped the parser: success, bytes after it unread.
    if (reader.rootDone) return std::nullopt;
    if (status == XML_STATUS_OK) return Error(reader.rootStarted ? "unexpected EOF" : "EOF");

    XML_Error code = XML_GetErrorCode(p);
    if (code == XML_ERROR_NO_ELEMENTS && !reader.rootStarted) return Error("EOF");
    std::string reason =
        code == XML_ERROR_NO_ELEMENTS ? std::string("unexpected EOF") : lowerCase(XML_ErrorString(code));
    return notWellFormed(XML_GetCurrentLineNumber(p), reason);
}

}  // namespace

MaybeError decode(std::string_view body, Config& out) {
    out = Config{};
    MaybeError err = parse(body, out);
    if (err) out = Config{};
    return err;
}

}  // namespace nodra::tvt
