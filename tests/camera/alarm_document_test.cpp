// Decoding of the camera alarm document into tvt::Config.

#include "camera/alarm_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nodra::tvt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A complete alarm push as a TVT licence-plate camera sends it: every member of
// the record present, two plate reads, a base64 target image.
constexpr std::string_view kTargetImage =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Shared by three tests: FullDocument compares its values one by one, so a change here needs the
// same change there, while EachDecodingStartsFresh and FailureDiscardsThePartlyReadRecord use it
// to fill a record whose contents must then vanish. The second item lacks the image, the sizes,
// the corners and the target image, which lets FullDocument check absent elements too.
std::string fullDocument() {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<config xmlns="http://www.example.com/ver10" version="1.0">
    <types>
        <openAlramObj>
            <enum>MOTION</enum>
            <enum>SENSOR</enum>
            <enum>PEA</enum>
            <enum>VEHICE</enum>
        </openAlramObj>
        <subscribeRelation>
            <enum>ALARM</enum>
            <enum>FEATURE_RESULT</enum>
            <enum>ALARM_FEATURE</enum>
        </subscribeRelation>
        <perStatus>
            <enum>SMART_NONE</enum>
            <enum>SMART_START</enum>
            <enum>SMART_STOP</enum>
            <enum>SMART_PROCEDURE</enum>
        </perStatus>
        <targetType>
            <enum>person</enum>
            <enum>car</enum>
            <enum>motor</enum>
        </targetType>
    </types>
    <smartType type="openAlramObj">VEHICE</smartType>
    <subscribeOption type="subscribeRelation">FEATURE_RESULT</subscribeOption>
    <currentTime type="tint64">1700000000123456</currentTime>
    <mac type="string"><![CDATA[58:5b:69:2a:10:7c]]></mac>
    <sn type="string"><![CDATA[N0A1B2C3D4E5]]></sn>
    <deviceName type="string"><![CDATA[Gate North]]></deviceName>
    <relativeTime type="tint64">98765432</relativeTime>
    <jpegItemCount type="uint32">0</jpegItemCount>
    <plateCount type="uint32">2</plateCount>
    <softwareVersion type="string"><![CDATA[5.2.1.20230410]]></softwareVersion>
    <softwareBuildDate type="string"><![CDATA[2023-04-10]]></softwareBuildDate>
    <listInfo type="list" count="2">
        <item>
            <image type="string"><![CDATA[1700000000123456_1.jpg]]></image>
            <vehiceId type="uint32">4711</vehiceId>
            <plateNumber type="string"><![CDATA[AB123CD]]></plateNumber>
            <plateCharCount type="uint32">7</plateCharCount>
            <vehicleListType type="string">whiteList</vehicleListType>
            <PlateWidth type="uint32" count="1">180</PlateWidth>
            <PlateHeight type="uint32" count="1">40</PlateHeight>
            <SourceImageWidth type="uint32">1920</SourceImageWidth>
            <SourceImageHeight type="uint32" count="1">1080</SourceImageHeight>
            <leftTop>
                <x type="uint32">812</x>
                <y type="uint32">604</y>
            </leftTop>
            <rightTop>
                <x type="uint32">992</x>
                <y type="uint32">606</y>
            </rightTop>
            <leftBottom>
                <x type="uint32">813</x>
                <y type="uint32">644</y>
            </leftBottom>
            <rightBottom>
                <x type="uint32">993</x>
                <y type="uint32">646</y>
            </rightBottom>
            <PlateConfidence type="uint32" count="1">97</PlateConfidence>
            <plateColor type="uint32" count="1">2</plateColor>
            <plateColorRate type="uint32" count="1">88</plateColorRate>
            <plateStyle type="uint32" count="1">1</plateStyle>
            <vehiceColor type="uint32" count="1">5</vehiceColor>
            <plateAngleH type="int32" count="1">-3</plateAngleH>
            <plateAngleV type="int32" count="1">2</plateAngleV>
            <targetImageData>
                <dataType type="string">jpg</dataType>
                <targetType type="string">car</targetType>
                <width type="uint32">1</width>
                <height type="uint32">1</height>
                <targetBase64Length type="uint32">92</targetBase64Length>
                <targetBase64Data type="string">)") +
           std::string(kTargetImage) + R"(</targetBase64Data>
            </targetImageData>
            <vehicleDirect type="string">approach</vehicleDirect>
        </item>
        <item>
            <vehiceId type="uint32">4712</vehiceId>
            <plateNumber type="string"><![CDATA[ZX987YW]]></plateNumber>
            <plateCharCount type="uint32">7</plateCharCount>
            <PlateConfidence type="uint32" count="1">91</PlateConfidence>
            <vehicleDirect type="string">leave</vehicleDirect>
        </item>
    </listInfo>
</config>
)";
}

// An empty string counts as blank as well, so a test that expects some indentation has to check
// for non-empty text separately. A carriage return is not in the set and would make the answer
// false.
bool allBlank(const std::string& s) { return s.find_first_not_of(" \t\n") == std::string::npos; }

TEST(AlarmDocument, FullDocument) {
    Config c;
    // decode returns an empty optional on success. The ASSERT ends the test on a failure, since
    // the checks below would then only report follow-on differences.
    MaybeError err = decode(fullDocument(), c);
    ASSERT_FALSE(err) << err->text();

    // Space is the namespace the root's name resolves to, while Xmlns further down is the
    // attribute as written. They agree here because the root uses the default namespace; the
    // PrefixedRoot case shows them apart.
    EXPECT_EQ(c.XMLName.Space, "http://www.example.com/ver10");
    EXPECT_EQ(c.XMLName.Local, "config");
    EXPECT_EQ(c.Version, "1.0");
    EXPECT_EQ(c.Xmlns, "http://www.example.com/ver10");
    // The line breaks and indentation between the root's children are its own text, so it must be
    // non-empty yet blank. Text leaking up from a child would break the second check.
    EXPECT_FALSE(c.Text.empty());
    EXPECT_TRUE(allBlank(c.Text)) << c.Text;

    EXPECT_EQ(c.Types.OpenAlramObj.Enum, (std::vector<std::string>{"MOTION", "SENSOR", "PEA", "VEHICE"}));
    EXPECT_EQ(c.Types.SubscribeRelation.Enum,
              (std::vector<std::string>{"ALARM", "FEATURE_RESULT", "ALARM_FEATURE"}));
    EXPECT_EQ(c.Types.PerStatus.Enum,
              (std::vector<std::string>{"SMART_NONE", "SMART_START", "SMART_STOP", "SMART_PROCEDURE"}));
    EXPECT_EQ(c.Types.TargetType.Enum, (std::vector<std::string>{"person", "car", "motor"}));
    // The enum values belong to the Enum list; the parent keeps nothing but the blanks around
    // them.
    EXPECT_TRUE(allBlank(c.Types.PerStatus.Text));

    // The members the capture code reads.
    EXPECT_EQ(c.SmartType.Text, "VEHICE");
    EXPECT_EQ(c.SmartType.Type, "openAlramObj");
    // Numbers stay as the text in the document and the type attribute is kept beside them. Nothing
    // is converted, so a reader of the record has to parse the digits itself.
    EXPECT_EQ(c.CurrentTime.Text, "1700000000123456");
    EXPECT_EQ(c.CurrentTime.Type, "tint64");
    EXPECT_EQ(c.Mac.Text, "58:5b:69:2a:10:7c");
    EXPECT_EQ(c.Sn.Text, "N0A1B2C3D4E5");
    EXPECT_EQ(c.PlateCount.Text, "2");
    // An ASSERT, because the lines below index the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(c.ListInfo.Item.size(), 2u);
    EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "AB123CD");
    EXPECT_EQ(c.ListInfo.Item[1].PlateNumber.Text, "ZX987YW");

    EXPECT_EQ(c.SubscribeOption.Text, "FEATURE_RESULT");
    EXPECT_EQ(c.DeviceName.Text, "Gate North");
    EXPECT_EQ(c.RelativeTime.Text, "98765432");
    EXPECT_EQ(c.JpegItemCount.Text, "0");
    EXPECT_EQ(c.JpegItemCount.Type, "uint32");
    EXPECT_EQ(c.SoftwareVersion.Text, "5.2.1.20230410");
    EXPECT_EQ(c.SoftwareBuildDate.Text, "2023-04-10");
    EXPECT_EQ(c.ListInfo.Type, "list");
    // The count is the attribute's text and is not derived from the list, as the
    // CountOneWithThreeItems case shows with different numbers.
    EXPECT_EQ(c.ListInfo.Count, "2");

    const PlateItem& first = c.ListInfo.Item[0];
    EXPECT_EQ(first.Image.Text, "1700000000123456_1.jpg");
    EXPECT_EQ(first.VehiceId.Text, "4711");
    EXPECT_EQ(first.PlateNumber.Type, "string");
    EXPECT_EQ(first.PlateCharCount.Text, "7");
    EXPECT_EQ(first.VehicleListType.Text, "whiteList");
    EXPECT_EQ(first.PlateWidth.Text, "180");
    // Some single elements carry a count attribute too, and it is kept in the same way as the one
    // of the list.
    EXPECT_EQ(first.PlateWidth.Count, "1");
    EXPECT_EQ(first.PlateHeight.Text, "40");
    EXPECT_EQ(first.SourceImageWidth.Text, "1920");
    EXPECT_EQ(first.SourceImageHeight.Text, "1080");
    EXPECT_EQ(first.SourceImageHeight.Count, "1");
    EXPECT_EQ(first.LeftTop.X.Text, "812");
    EXPECT_EQ(first.LeftTop.Y.Text, "604");
    EXPECT_EQ(first.RightTop.X.Text, "992");
    EXPECT_EQ(first.LeftBottom.Y.Text, "644");
    EXPECT_EQ(first.RightBottom.X.Text, "993");
    EXPECT_EQ(first.RightBottom.Y.Type, "uint32");
    // The coordinates sit in X and Y, so what the corner itself holds is just the indentation
    // between them.
    EXPECT_TRUE(allBlank(first.LeftTop.Text));
    EXPECT_EQ(first.PlateConfidence.Text, "97");
    EXPECT_EQ(first.PlateColor.Count, "1");
    EXPECT_EQ(first.PlateColorRate.Text, "88");
    EXPECT_EQ(first.PlateStyle.Text, "1");
    EXPECT_EQ(first.VehiceColor.Text, "5");
    // The minus sign survives because the value is text.
    EXPECT_EQ(first.PlateAngleH.Text, "-3");
    EXPECT_EQ(first.PlateAngleH.Type, "int32");
    EXPECT_EQ(first.PlateAngleV.Text, "2");
    EXPECT_EQ(first.TargetImageData.DataType.Text, "jpg");
    EXPECT_EQ(first.TargetImageData.TargetType.Text, "car");
    EXPECT_EQ(first.TargetImageData.Width.Text, "1");
    EXPECT_EQ(first.TargetImageData.Height.Text, "1");
    EXPECT_EQ(first.TargetImageData.TargetBase64Length.Text, "92");
    // The image is compared in full and still in base64: decoding the document does not decode the
    // picture.
    EXPECT_EQ(first.TargetImageData.TargetBase64Data.Text, kTargetImage);
    EXPECT_EQ(first.VehicleDirect.Text, "approach");

    // This item has few members, which shows that nothing is carried over from the first item of
    // the same list.
    const PlateItem& second = c.ListInfo.Item[1];
    EXPECT_EQ(second.VehiceId.Text, "4712");
    EXPECT_EQ(second.PlateConfidence.Count, "1");
    EXPECT_EQ(second.VehicleDirect.Text, "leave");
    // Absent elements leave their members empty.
    EXPECT_EQ(second.Image.Text, "");
    EXPECT_EQ(second.Image.Type, "");
    EXPECT_EQ(second.LeftTop.X.Text, "");
    EXPECT_EQ(second.TargetImageData.TargetBase64Data.Text, "");
}

TEST(AlarmDocument, EachDecodingStartsFresh) {
    // One record goes through both decodings. The first fills nearly everything, so a member that
    // the second call failed to reset would show its old value below.
    Config c;
    ASSERT_FALSE(decode(fullDocument(), c));
    ASSERT_FALSE(decode("<config><sn>2</sn></config>", c));
    EXPECT_EQ(c.Sn.Text, "2");
    // The first document gave this element type="string". Within one document a repeated element
    // keeps an attribute it does not carry again, but a new decoding must not.
    EXPECT_EQ(c.Sn.Type, "");
    EXPECT_EQ(c.Mac.Text, "");
    EXPECT_EQ(c.Version, "");
    // The second root declares no namespace, so the one from the first document has to be gone.
    EXPECT_EQ(c.XMLName.Space, "");
    EXPECT_TRUE(c.ListInfo.Item.empty());
    EXPECT_TRUE(c.Types.PerStatus.Enum.empty());
}

TEST(AlarmDocument, FailureDiscardsThePartlyReadRecord) {
    // The record is filled first, so the checks cover two things at once: the former contents and
    // the values read before the error must both be gone.
    Config c;
    ASSERT_FALSE(decode(fullDocument(), c));
    // Fails after <sn> and an item were read.
    MaybeError err = decode("<config><sn>1</sn><listInfo><item><plateNumber>A</plateNumber></item></listInfo><x></y>", c);
    // The closing tag </y> does not match <x>, and it comes after the list is complete, so there
    // is something to discard.
    ASSERT_TRUE(err);
    EXPECT_EQ(c.Sn.Text, "");
    EXPECT_TRUE(c.ListInfo.Item.empty());
    EXPECT_EQ(c.XMLName.Local, "");
}

TEST(AlarmDocument, LargeDocument) {
    std::string doc = "<config><plateCount>5000</plateCount><listInfo count=\"5000\">";
    // Each item takes at least 264 bytes, 150 of them image text, so 5000 items make more than 1.3
    // million bytes and pass the size assertion below with room to spare.
    for (int i = 0; i < 5000; ++i) {
        doc += "<item><plateNumber>P" + std::to_string(i) + "</plateNumber><targetImageData><targetBase64Data>" +
               std::string(150, 'A') + "</targetBase64Data></targetImageData></item>";
    }
    doc += "</listInfo></config>";
    ASSERT_GT(doc.size(), 1'000'000u);
    Config c;
    MaybeError err = decode(doc, c);
    ASSERT_FALSE(err) << err->text();
    ASSERT_EQ(c.ListInfo.Item.size(), 5000u);
    // The first and last items are compared by their numbers, which would expose a list that lost
    // its order or its tail. The length of the list was asserted just before, so index 4999
    // exists.
    EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "P0");
    EXPECT_EQ(c.ListInfo.Item[4999].PlateNumber.Text, "P4999");
    EXPECT_EQ(c.ListInfo.Item[4999].TargetImageData.TargetBase64Data.Text, std::string(150, 'A'));
}

// ---------------------------------------------------------------------------
// Documents that decode: members bound by local name, case-sensitively, at
// their own depth; text kept as written (blanks, CDATA, entities); a repeated
// single element overwrites, a repeated item adds one; unknown elements,
// attributes, comments and whatever follows the root passed over; a
// document type declaration neither loaded nor applied.

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // just letters, digits or underscores, as GoogleTest requires.
    std::string name;
    std::string doc;
    // Runs after Binds has made sure that decoding succeeded and the root is named config, so a
    // case checks just what it is about.
    std::function<void(const Config&)> check;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of DecodeCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; TEST_P needs a class that carries the parameter.
class Decodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, Binds) {
    Config c;
    MaybeError err = decode(GetParam().doc, c);
    ASSERT_FALSE(err) << err->text();
    // Holds for every row, including those with a prefixed root: the prefix is not part of the
    // local name.
    EXPECT_EQ(c.XMLName.Local, "config");
    GetParam().check(c);
}

// Each row is a name, a document and a check. An ASSERT in a check returns from the lambda alone,
// which ends the test as well, because Binds does nothing after the call. For the same reason a
// check must return void.
const DecodeCase kDecodeCases[] = {
    {"CapitalPlateNumberSkipped",
     "<config><listInfo><item><PlateNumber>AB123CD</PlateNumber><plateCharCount>7</plateCharCount>"
     "</item></listInfo></config>",
     [](const Config& c) {
         ASSERT_EQ(c.ListInfo.Item.size(), 1u);
         // The element is written with a capital P and the member is bound to plateNumber, so it
         // counts as unknown. Its neighbour is still read, which shows that the item goes on after
         // the skip.
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "");
         EXPECT_EQ(c.ListInfo.Item[0].PlateCharCount.Text, "7");
         EXPECT_EQ(c.ListInfo.Item[0].Text, "");  // the skipped element's text is nowhere
     }},
    {"BlanksKept", "<config><sn> N0A1B2C3 </sn><mac>\t58:5b\n</mac></config>",
     [](const Config& c) {
         // Blanks at both ends are part of the value, so code that compares serial numbers or
         // addresses has to trim them itself.
         EXPECT_EQ(c.Sn.Text, " N0A1B2C3 ");
         EXPECT_EQ(c.Mac.Text, "\t58:5b\n");
     }},
    {"CdataLiteral", "<config><mac><![CDATA[<b>58&amp;5b</b>]]></mac></config>",
     [](const Config& c) { EXPECT_EQ(c.Mac.Text, "<b>58&amp;5b</b>"); }},
    {"CdataBesideText", "<config><sn>a<![CDATA[ b ]]>c</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "a b c"); }},
    {"AmpersandEntity", "<config><deviceName>Gate &amp; Co</deviceName></config>",
     [](const Config& c) { EXPECT_EQ(c.DeviceName.Text, "Gate & Co"); }},
    {"PredefinedEntitiesAndCharacterReferences",
     "<config><deviceName>&lt;&gt;&quot;&apos;&#65;&#x42;&#xE9;</deviceName>"
     "<sn type=\"a&amp;b&#x43;\">1</sn></config>",
     [](const Config& c) {
         // The decimal 65 is A, the hexadecimal 42 is B, and E9 is a character outside ASCII,
         // which comes out as the two UTF-8 bytes C3 A9.
         EXPECT_EQ(c.DeviceName.Text, "<>\"'AB\xC3\xA9");
         // References are resolved in attribute values too: &amp; gives the ampersand and &#x43;
         // gives C.
         EXPECT_EQ(c.Sn.Type, "a&bC");
     }},
    {"CountOneWithThreeItems",
     "<config><plateCount>1</plateCount><listInfo count=\"1\"><item><plateNumber>A</plateNumber></item>"
     "<item><plateNumber>B</plateNumber></item><item><plateNumber>C</plateNumber></item></listInfo></config>",
     [](const Config& c) {
         // The attribute and plateCount both say 1 and are kept as text. Neither limits the list,
         // so its size is the number of items and not the announced count.
         EXPECT_EQ(c.ListInfo.Count, "1");
         EXPECT_EQ(c.PlateCount.Text, "1");
         ASSERT_EQ(c.ListInfo.Item.size(), 3u);
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "A");
         EXPECT_EQ(c.ListInfo.Item[1].PlateNumber.Text, "B");
         EXPECT_EQ(c.ListInfo.Item[2].PlateNumber.Text, "C");
     }},
    {"ThreeEnums",
     "<config><types><perStatus><enum>SMART_STOP</enum><enum>SMART_NONE</enum><enum> x </enum>"
     "</perStatus></types></config>",
     [](const Config& c) {
         // Entries come in document order, and the blanks around x are kept as they are for other
         // text.
         EXPECT_EQ(c.Types.PerStatus.Enum, (std::vector<std::string>{"SMART_STOP", "SMART_NONE", " x "}));
         EXPECT_TRUE(c.Types.OpenAlramObj.Enum.empty());
     }},
    {"EmptyEnumIsAnEntry", "<config><types><targetType><enum/><enum>car</enum></targetType></types></config>",
     [](const Config& c) { EXPECT_EQ(c.Types.TargetType.Enum, (std::vector<std::string>{"", "car"})); }},
    {"MissingPlateNumber",
     "<config><listInfo><item><vehiceId>1</vehiceId></item><item><plateNumber>B</plateNumber></item>"
     "</listInfo></config>",
     [](const Config& c) {
         ASSERT_EQ(c.ListInfo.Item.size(), 2u);
         // An item without a plate still takes its place in the list, so the plate B stays at
         // index 1 and is not moved up.
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "");
         EXPECT_EQ(c.ListInfo.Item[0].VehiceId.Text, "1");
         EXPECT_EQ(c.ListInfo.Item[1].PlateNumber.Text, "B");
     }},
    {"TrailingGarbage", "<config><sn>1</sn></config>garbage \xFF\xFE <<< &undefined; </config></nope>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "1"); }},
    {"TrailingSecondRoot", "<config><sn>1</sn></config>\n<config><sn>2</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "1"); }},
    {"EmptyRootThenGarbage", "<config version=\"2\"/>\x01\x02", [](const Config& c) { EXPECT_EQ(c.Version, "2"); }},
    {"PrefixedElementBinds",
     "<config xmlns=\"http://www.example.com/ver10\" xmlns:x=\"urn:other\"><x:mac x:type=\"string\">AA</x:mac>"
     "<x:listInfo><x:item><plateNumber>P</plateNumber></x:item></x:listInfo></config>",
     [](const Config& c) {
         // The prefix x stands for another namespace than the root's, yet the element binds: the
         // namespace plays no part in the match. The same goes for the type attribute, the list
         // and the item.
         EXPECT_EQ(c.Mac.Text, "AA");
         EXPECT_EQ(c.Mac.Type, "string");
         ASSERT_EQ(c.ListInfo.Item.size(), 1u);
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "P");
         // Declaring the prefix x is a different attribute from the plain xmlns and does not
         // overwrite it.
         EXPECT_EQ(c.Xmlns, "http://www.example.com/ver10");
     }},
    {"PrefixedRoot", "<t:config xmlns:t=\"urn:tvt\" version=\"1.0\"><t:sn>S</t:sn></t:config>",
     [](const Config& c) {
         // The prefix is resolved to its namespace here, while Xmlns stays empty because the root
         // declares a prefix and no default namespace.
         EXPECT_EQ(c.XMLName.Space, "urn:tvt");
         EXPECT_EQ(c.Xmlns, "");
         EXPECT_EQ(c.Version, "1.0");
         EXPECT_EQ(c.Sn.Text, "S");
     }},
    {"RootWithoutNamespace", "<config><sn>S</sn></config>",
     [](const Config& c) {
         // With no declaration there is nothing to resolve, and this is not an error.
         EXPECT_EQ(c.XMLName.Space, "");
         EXPECT_EQ(c.Xmlns, "");
     }},
    {"RepeatedSingleElementOverwrites",
     "<config><sn type=\"a\">1</sn><sn>2</sn><mac type=\"a\">M</mac><mac type=\"b\"/>"
     "<listInfo type=\"list\" count=\"1\"><item/></listInfo><listInfo count=\"2\"><item/></listInfo></config>",
     [](const Config& c) {
         EXPECT_EQ(c.Sn.Text, "2");
         EXPECT_EQ(c.Sn.Type, "a");  // not carried by the second <sn>: kept
         EXPECT_EQ(c.Mac.Text, "");  // the second <mac> has no text
         // The second <mac> is empty but carries a type, so the attribute is replaced along with
         // the text.
         EXPECT_EQ(c.Mac.Type, "b");
         // Only the count is given again, so the type from the first <listInfo> remains.
         EXPECT_EQ(c.ListInfo.Type, "list");
         EXPECT_EQ(c.ListInfo.Count, "2");
         EXPECT_EQ(c.ListInfo.Item.size(), 2u);  // a list keeps appending
     }},
    {"RepeatedPointOverwritesItsMembers",
     "<config><listInfo><item><leftTop><x>1</x><y>2</y></leftTop><leftTop><x>3</x></leftTop></item>"
     "</listInfo></config>",
     [](const Config& c) {
         ASSERT_EQ(c.ListInfo.Item.size(), 1u);
         // A repeated group is merged member by member: the second leftTop brings x and replaces 1
         // with 3, but has no y, so the 2 from the first one remains.
         EXPECT_EQ(c.ListInfo.Item[0].LeftTop.X.Text, "3");
         EXPECT_EQ(c.ListInfo.Item[0].LeftTop.Y.Text, "2");
     }},
    {"CrLfNormalised", "<config>\r\n<sn>a\r\nb\rc</sn>\r\n<mac><![CDATA[x\r\ny]]></mac><smartType t=\"\">&#13;</smartType></config>",
     [](const Config& c) {
         // XML turns both a CR LF pair and a lone CR into one line feed, so "a\r\nb\rc" keeps two
         // breaks. The same holds inside CDATA.
         EXPECT_EQ(c.Sn.Text, "a\nb\nc");
         EXPECT_EQ(c.Mac.Text, "x\ny");
         // The root has two line ends of its own, one before <sn> and one after it. No line end
         // follows </mac>.
         EXPECT_EQ(c.Text, "\n\n");
         EXPECT_EQ(c.SmartType.Text, "\r");  // a character reference is not a line end
     }},
    {"CommentsAndProcessingInstructionsAddNothing", "<config><sn>a<!-- x -->b<?pi y?>c</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "abc"); }},
    {"OnlyDirectText", "<config>r<sn>a<b>zzz</b>c</sn>s</config>",
     [](const Config& c) {
         // The pieces on both sides of <b> are joined and the text inside it is dropped, since it
         // belongs to an element the record does not know.
         EXPECT_EQ(c.Sn.Text, "ac");
         EXPECT_EQ(c.Text, "rs");
     }},
    {"UnknownElementSkippedWithItsInside",
     "<config><sn>1</sn><unknown><sn>9</sn><listInfo><item/></listInfo></unknown><Sn>8</Sn></config>",
     [](const Config& c) {
         // The skip covers the whole subtree: otherwise the inner <sn> would replace 1 with 9 and
         // the inner item would join the list. The capitalised <Sn> is unknown as well, so its 8
         // is dropped.
         EXPECT_EQ(c.Sn.Text, "1");
         EXPECT_TRUE(c.ListInfo.Item.empty());
     }},
    {"ElementNotAMemberAtThatDepth",
     "<config><plateNumber>X</plateNumber><listInfo><plateNumber>Y</plateNumber><item><sn>Z</sn></item>"
     "</listInfo></config>",
     [](const Config& c) {
         // All three names are known, but each stands under the wrong parent. They are passed over
         // without an error, and the item around the misplaced <sn> still counts.
         EXPECT_EQ(c.Sn.Text, "");
         ASSERT_EQ(c.ListInfo.Item.size(), 1u);
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "");
     }},
    {"TargetTypeAtTwoDepths",
     "<config><types><targetType>t<enum>car</enum></targetType></types><listInfo><item><targetImageData>"
     "<targetType type=\"string\">person</targetType></targetImageData></item></listInfo></config>",
     [](const Config& c) {
         // The same name means two things: under <types> it is a list of enum values with text of
         // its own, and in an item's image data it is a single text. The path decides which member
         // is filled.
         EXPECT_EQ(c.Types.TargetType.Text, "t");
         EXPECT_EQ(c.Types.TargetType.Enum, (std::vector<std::string>{"car"}));
         EXPECT_EQ(c.ListInfo.Item[0].TargetImageData.TargetType.Text, "person");
     }},
    {"UnknownAttributesIgnored", "<config foo=\"1\" version=\"1.0\"><sn type=\"s\" count=\"3\">1</sn></config>",
     [](const Config& c) {
         // The unknown foo comes first and neither fails the decoding nor keeps the version after
         // it from being read.
         EXPECT_EQ(c.Version, "1.0");
         EXPECT_EQ(c.Sn.Type, "s");
     }},
    {"EmptyRoot", "<config/>",
     [](const Config& c) {
         // An empty root is a valid document and leaves an empty record, whereas an input with no
         // root at all fails with "EOF" in the table further down.
         EXPECT_EQ(c.Text, "");
         EXPECT_TRUE(c.ListInfo.Item.empty());
     }},
    {"PrologPassedOver",
     "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- a comment -->\n<?pi data?>\n"
     "<!DOCTYPE config [\n<!ELEMENT config ANY>\n<!-- ]> -->\n]>\n<config><sn>1</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "1"); }},
    {"StrayTextBeforeRoot", "<?xml version=\"1.0\"?>\nstray text\n<!-- c -->more<config><sn>1</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "1"); }},
    {"BlankBeforeXmlDeclaration", "\n  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><sn>1</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "1"); }},
    {"DtdDefaultAttributesNotApplied",
     "<!DOCTYPE config [<!ATTLIST config version CDATA '9.9'><!ATTLIST sn type CDATA 'dflt'>]>"
     "<config xmlns=\"urn:a\"><sn>1</sn></config>",
     [](const Config& c) {
         // The declaration offers 9.9 and dflt as defaults. Either would turn up here if attribute
         // lists were applied; attributes count just when the element itself carries them.
         EXPECT_EQ(c.Version, "");
         EXPECT_EQ(c.Sn.Type, "");
         EXPECT_EQ(c.Xmlns, "urn:a");
     }},
    {"ExternalDtdSubsetNotLoaded", "<!DOCTYPE config SYSTEM \"file:///etc/passwd\"><config><sn>1</sn></config>",
     [](const Config& c) {
         // The declaration names an outside file, yet decoding succeeds without it, and the root's
         // text holds nothing that came from elsewhere.
         EXPECT_EQ(c.Sn.Text, "1");
         EXPECT_EQ(c.Text, "");
     }},
    {"EntityDeclarationsPassedOver",
     "<!DOCTYPE config [\n<!ENTITY plate \"AB123\">\n<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n"
     "<!ENTITY % ext SYSTEM \"file:///etc/passwd\">\n<!ENTITY % local \"<!ENTITY injected 'x'>\">\n%ext;\n%local;\n]>\n"
     "<config><sn>1</sn></config>",
     [](const Config& c) {
         // The declaration defines general and parameter entities and even refers to two of the
         // latter. None of that is an error as long as the document's content does not refer to a
         // declared entity; DeclaredEntityInText shows the other side.
         EXPECT_EQ(c.Sn.Text, "1");
         EXPECT_EQ(c.Text, "");
     }},
    {"DeclaredEntitiesDoNotShadowThePredefinedOnes",
     "<!DOCTYPE config [<!ENTITY lt \"x\"><!ENTITY amp \"&#38;#38;\">]><config><sn>&lt;&amp;</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "<&"); }},
    {"MarkupInsideTheDeclarationIsPassedOver",
     "<!DOCTYPE config [<!ENTITY e \"]><config><sn>fake</sn></config>\"><!-- ]> --><?pi ]>?>]>\n"
     "<config><sn>real</sn></config>",
     [](const Config& c) { EXPECT_EQ(c.Sn.Text, "real"); }},
    {"UnboundPrefixBindsByLocalName",
     "<config>\n<x:mac y:type=\"string\">1</x:mac><x:listInfo><x:item><x:plateNumber>P</x:plateNumber></x:item>"
     "</x:listInfo></config>",
     [](const Config& c) {
         // Neither x nor y is ever declared. That is not an error here: the part after the colon
         // decides for the elements and for the attribute.
         EXPECT_EQ(c.Mac.Text, "1");
         EXPECT_EQ(c.Mac.Type, "string");
         ASSERT_EQ(c.ListInfo.Item.size(), 1u);
         EXPECT_EQ(c.ListInfo.Item[0].PlateNumber.Text, "P");
     }},
    {"UnboundPrefixOnTheRoot", "<t:config t:version=\"1.0\"><t:sn>S</t:sn></t:config>",
     [](const Config& c) {
         // The undeclared prefix is not put in place of a namespace, so Space stays empty.
         EXPECT_EQ(c.XMLName.Space, "");
         EXPECT_EQ(c.Version, "1.0");
         EXPECT_EQ(c.Sn.Text, "S");
     }},
    {"PrefixBoundAfterUse",  // a declaration binds on its own element and below only
     "<config><sn>S</sn><p:mac xmlns:p=\"urn:p\">M</p:mac><p:deviceName>D</p:deviceName></config>",
     [](const Config& c) {
         // The declaration of p covers <p:mac> alone. The later <p:deviceName> has an undeclared
         // prefix and binds by its local name all the same.
         EXPECT_EQ(c.Mac.Text, "M");
         EXPECT_EQ(c.DeviceName.Text, "D");
     }},
};

// The lambda puts the row's name in place of an index, so a test is called
// AlarmDocument/Decodes.Binds/BlanksKept and can be picked with a filter that survives reordering
// of the table.
INSTANTIATE_TEST_SUITE_P(AlarmDocument, Decodes, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Documents that fail.

struct FailCase {
    std::string name;
    // A std::string and not a C string, since a document may contain zero bytes: the UTF-16 row
    // gives its length of 20, two mark bytes plus nine characters of two bytes each.
    std::string doc;
    std::string text;  // the whole error text, or its start when `prefix`
    // Set for rows whose message is checked up to the line number and the colon, leaving the
    // wording after that open.
    bool prefix = false;
};

// Keeps GoogleTest from printing a row as raw bytes when it fails.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Fails : public ::testing::TestWithParam<FailCase> {};

TEST_P(Fails, WithError) {
    const FailCase& fc = GetParam();
    Config c;
    // Planted before the call, so the empty value at the end proves that decode cleared the
    // record. This matters most for rows such as EmptyInput, where no element is read that could
    // have replaced it.
    c.Sn.Text = "left over";
    MaybeError err = decode(fc.doc, c);
    // Stops here when no error came back, because the next lines read its text.
    ASSERT_TRUE(err);
    if (fc.prefix) {
        EXPECT_THAT(err->text(), StartsWith(fc.text));
    } else {
        EXPECT_EQ(err->text(), fc.text);
    }
    EXPECT_EQ(c.Sn.Text, "");  // the record is discarded
    EXPECT_EQ(c.XMLName.Local, "");
}

const std::string kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE config [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<config version="&lol9;"><sn>&lol9;</sn></config>
)";

// The messages fall into three groups. "EOF" means the input ended before any root element was
// found, which includes stray text and a declaration that is never closed. A syntax error names
// the line where it was met, with CR LF counted as one line end. The others reject a wrong root
// name, an XML version or an encoding.
const FailCase kFailCases[] = {
    {"EmptyInput", "", "EOF"},
    {"OnlyWhitespace", " \n\t\r\n ", "EOF"},
    {"OnlyComment", "<!-- nothing here -->\n", "EOF"},
    {"OnlyPrologMarkup", "<?xml version=\"1.0\"?>\n<!DOCTYPE config>\n<?pi x?>", "EOF"},
    {"OnlyStrayText", "not xml at all", "EOF"},
    {"RootAlarm", "<?xml version=\"1.0\"?>\n<alarm><sn>1</sn></alarm>", "expected element type <config> but have <alarm>"},
    {"RootCaseSensitive", "<Config/>", "expected element type <config> but have <Config>"},
    {"PrefixedRootAlarm", "<t:alarm xmlns:t=\"urn:tvt\"/>", "expected element type <config> but have <alarm>"},
    {"MismatchedTag", "<config>\n<sn>1</sn>\n<mac>x</sn>\n</config>", "XML syntax error on line 3: mismatched tag"},
    {"MismatchedTagAfterCrLf", "<config>\r\n\r\n<mac>x</sn>\r\n</config>", "XML syntax error on line 3: mismatched tag"},
    {"UndefinedEntity", "<config>\n<sn>&foo;</sn>\n</config>", "XML syntax error on line 2: undefined entity"},
    {"UndefinedEntityInAttribute", "<config>\n\n<sn type=\"&foo;\">1</sn></config>", "XML syntax error on line 3: undefined entity"},
    {"InvalidUtf8InText", "<config>\n<sn>N0\xFF</sn>\n</config>", "XML syntax error on line 2: ", true},
    {"TruncatedUtf8InText", "<config>\n<sn>\xC3</sn>\n</config>", "XML syntax error on line 2: ", true},
    {"ControlCharacterInText", "<config>\n\n<sn>\x01</sn></config>", "XML syntax error on line 3: ", true},
    {"InvalidCharacterReference", "<config><sn>&#0;</sn></config>", "XML syntax error on line 1: ", true},
    {"EndsInsideElement", "<config>\n<listInfo>\n<item>\n<plateNumber>AB", "XML syntax error on line 4: unexpected EOF"},
    {"EndsInsideTag", "<config>\n<sn", "XML syntax error on line 2: ", true},
    {"Utf16ByteOrderMark", std::string("\xFF\xFE<\0c\0o\0n\0f\0i\0g\0/\0>\0", 20),
     "XML syntax error on line 1: invalid UTF-8"},
    {"Version11", "<?xml version=\"1.1\"?><config/>",
     "unsupported XML version \"1.1\": only version 1.0 is supported"},
    {"EncodingLatin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><config><sn>\xE9</sn></config>",
     "unsupported XML encoding \"ISO-8859-1\": only UTF-8 is supported"},
    {"EncodingUtf16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><config/>",
     "unsupported XML encoding \"UTF-16\": only UTF-8 is supported"},
    {"Version11AfterStrayText", "junk <?xml version='1.1'?><config/>",
     "unsupported XML version \"1.1\": only version 1.0 is supported"},
    // An entity the document type declaration declares is never expanded: a
    // reference to it is an undefined entity.
    {"BillionLaughs", kBillionLaughs, "XML syntax error on line 14: undefined entity"},
    {"DeclaredEntityInText",
     "<!DOCTYPE config [\n<!ENTITY plate \"AB123\">\n]>\n<config>\n<sn>&plate;</sn></config>",
     "XML syntax error on line 5: undefined entity"},
    {"ExternalEntity",
     "<!DOCTYPE config [\n<!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n]>\n<config><sn>&xxe;</sn></config>",
     "XML syntax error on line 4: undefined entity"},
    {"ParameterEntityDeclaringAGeneralOne",
     "<!DOCTYPE config [\n<!ENTITY % p \"<!ENTITY g 'x'>\">\n%p;\n]>\n<config><sn>&g;</sn></config>",
     "XML syntax error on line 5: undefined entity"},
    {"UndefinedEntityWithExternalSubset",
     "<!DOCTYPE config SYSTEM \"file:///etc/passwd\">\n<config>\n<sn>&foo;</sn></config>",
     "XML syntax error on line 3: undefined entity"},
    {"UnterminatedDocumentTypeDeclaration",
     "<!DOCTYPE config [\n<!ENTITY e \"x\">\n<config><sn>&e;</sn></config>", "EOF"},
};

// Named by row like the suite above, for example AlarmDocument/Fails.WithError/EmptyInput.
INSTANTIATE_TEST_SUITE_P(AlarmDocument, Fails, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return info.param.name; });

TEST(AlarmDocument, EncodingNameComparedWithoutCase) {
    Config c;
    // The encoding's name is matched in any mix of cases, unlike element names, where <Config> is
    // refused as a root. The two-byte character in <sn> must come through unchanged.
    MaybeError err = decode("<?xml version=\"1.0\" encoding=\"uTf-8\"?><config><sn>\xC3\xA9</sn></config>", c);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(c.Sn.Text, "\xC3\xA9");
}

TEST(AlarmDocument, ExternalEntityIsNeverRead) {
    Config c;
    MaybeError err = decode(
        "<!DOCTYPE config [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><config><sn>&xxe;</sn></config>", c);
    ASSERT_TRUE(err);
    // A Unix passwd file normally has a line starting with "root:", so finding that text in the
    // message would mean that the file had been opened and quoted.
    EXPECT_THAT(err->text(), Not(HasSubstr("root:")));
    EXPECT_EQ(c.Sn.Text, "");
}

TEST(AlarmDocument, BillionLaughsInsideTheDocumentFails) {
    // The same attack with the entities used only in the element's text.
    std::string doc = kBillionLaughs;
    // Cuts the attribute out of a copy, so the first reference met is the one inside <sn>. The
    // search text must match kBillionLaughs exactly: if it is not found, replace throws
    // std::out_of_range.
    doc.replace(doc.find(" version=\"&lol9;\""), std::strlen(" version=\"&lol9;\""), "");
    Config c;
    MaybeError err = decode(doc, c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "XML syntax error on line 14: undefined entity");
    EXPECT_EQ(c.Sn.Text, "");
}

}  // namespace
}  // namespace nodra::tvt
