#pragma once

// The camera alarm document: the XML text a licence-plate camera
// posts to /SendAlarmData, read into the record `Config`.
//
// Every value is held as text exactly as the XML reader delivers it; a member
// whose element or attribute is absent holds the empty text, a list member
// whose elements are absent is an empty list. The record is only ever read
// from XML, never written back.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nodra::tvt {

// An element name: the namespace name (empty when the element is in no
// namespace) and the local name.
struct Name {
    std::string Space;
    std::string Local;
};

// An element's own text and its attribute `type`.
struct TypedValue {
    std::string Text;
    std::string Type;
};

// As TypedValue, and the attribute `count`.
struct CountedValue {
    std::string Text;
    std::string Type;
    std::string Count;
};

// An element's own text and the texts of its child elements `enum`, in
// document order.
struct EnumList {
    std::string Text;
    std::vector<std::string> Enum;
};

// An element's own text and its child elements `x` and `y`.
struct Point {
    std::string Text;
    TypedValue X;
    TypedValue Y;
};

// Element `types`: enumeration lists that the camera declares.
struct TypeLists {
    std::string Text;
    EnumList OpenAlramObj;       // <openAlramObj> (sic)
    EnumList SubscribeRelation;  // <subscribeRelation>
    EnumList PerStatus;          // <perStatus>
    EnumList TargetType;         // <targetType> (inside <types>)
};

// Element `targetImageData` of an item: the image of the target, kept as base64 text.
struct TargetImage {
    std::string Text;
    TypedValue DataType;            // <dataType>
    TypedValue TargetType;          // <targetType> (inside <targetImageData>)
    TypedValue Width;               // <width>
    TypedValue Height;              // <height>
    TypedValue TargetBase64Length;  // <targetBase64Length>
    TypedValue TargetBase64Data;    // <targetBase64Data>
};

// One element `item` of `listInfo`: one plate read. Element names are bound
// exactly as spelled in the comments, capitals and misspellings included.
struct PlateItem {
    std::string Text;
    TypedValue Image;                // <image>
    TypedValue VehiceId;             // <vehiceId>
    TypedValue PlateNumber;          // <plateNumber>
    TypedValue PlateCharCount;       // <plateCharCount>
    TypedValue VehicleListType;      // <vehicleListType>
    CountedValue PlateWidth;         // <PlateWidth>
    CountedValue PlateHeight;        // <PlateHeight>
    TypedValue SourceImageWidth;     // <SourceImageWidth> (no count)
    CountedValue SourceImageHeight;  // <SourceImageHeight>
    Point LeftTop;                   // <leftTop>
    Point RightTop;                  // <rightTop>
    Point LeftBottom;                // <leftBottom>
    Point RightBottom;               // <rightBottom>
    CountedValue PlateConfidence;    // <PlateConfidence>
    CountedValue PlateColor;         // <plateColor>
    CountedValue PlateColorRate;     // <plateColorRate>
    CountedValue PlateStyle;         // <plateStyle>
    CountedValue VehiceColor;        // <vehiceColor>
    CountedValue PlateAngleH;        // <plateAngleH>
    CountedValue PlateAngleV;        // <plateAngleV>
    TargetImage TargetImageData;     // <targetImageData>
    TypedValue VehicleDirect;        // <vehicleDirect>
};

// Element `listInfo`: the list of plate reads. `Count` is only stored; it is
// never compared with the number of items.
struct PlateList {
    std::string Text;
    std::string Type;             // attribute type
    std::string Count;            // attribute count
    std::vector<PlateItem> Item;  // one entry per <item>, in document order
};

// The alarm document, bound to the root element `config`.
struct Config {
    Name XMLName;         // the root's namespace name and local name ("config")
    std::string Text;     // the root's own text
    std::string Version;  // attribute version
    std::string Xmlns;    // attribute xmlns: the default namespace the root declares
    TypeLists Types;
    TypedValue SmartType;
    TypedValue SubscribeOption;
    TypedValue CurrentTime;
    TypedValue Mac;
    TypedValue Sn;
    TypedValue DeviceName;
    TypedValue RelativeTime;
    TypedValue JpegItemCount;
    TypedValue PlateCount;
    TypedValue SoftwareVersion;
    TypedValue SoftwareBuildDate;
    PlateList ListInfo;
};

// Decodes one alarm document (the request body, UTF-8 XML 1.0) into `out`.
//
// `out` is first reset to a fresh, empty Config. On success it holds the
// document and the result is empty; on failure the partly read record is
// discarded (`out` is left empty) and the result holds the error:
//   - "EOF": the input is empty or holds no element;
//   - "expected element type <config> but have <NAME>": the root's local name
//     (NAME) is not "config";
//   - "XML syntax error on line N: REASON": the input is not well formed
//     (also an undefined entity, invalid UTF-8, the input ending inside the
//     root: REASON "unexpected EOF");
//   - an XML declaration with a version other than "1.0" or an encoding
//     other than UTF-8 (names compared without regard to case).
// Everything ahead of the root is passed over, a document type declaration
// included: an entity it declares is never expanded, and a reference to one
// is an undefined entity. Reading ends with the root's end tag; bytes after
// it are never read. Elements and attributes bind by local name (a prefix,
// bound or not, plays no part), unknown elements are skipped with everything
// inside them, and the text of an element is the character data directly
// inside it, untrimmed. No external resource is ever loaded. Safe to call
// from several threads at once.
MaybeError decode(std::string_view body, Config& out);

}  // namespace nodra::tvt
