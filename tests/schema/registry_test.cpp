/*
 * Checks schema registration against the protobuf descriptors generated into the build. Tests on
 * the fixture read the registry that register_schemas() fills, covering file order, lookups by
 * name, JSON names and the gzipped file descriptors. The RegisterSchema tests call
 * register_schema() with small schemas of their own and a fresh result, so mismatches can be
 * provoked without touching the shared registry. The gzip tests take the stream apart by hand and
 * also inflate it with zlib, so both the block layout and the content are checked.
 */
#include "schema/registry.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include "Tamsel/model/identification.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "schema/legacy_descriptor.h"

namespace nodra::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Tests that use this fixture depend on the process-wide registry and only read it, apart from one
// repeated registration that must change nothing. They can therefore run in any order or alone.
class Registry : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test, so the lookups in the test bodies
    // find the registry filled.
    static void SetUpTestSuite() { register_schemas(); }

    // The result refers to an element of registered_schemas(), so that list has to outlive the
    // call.
    static const RegisteredSchema& registered(std::string_view title) {
        for (const RegisteredSchema& schema : registered_schemas()) {
            if (schema.schema->title == title) return schema;
        }
        // A mistyped title ends the test with its name in the message instead of handing back a
        // reference to nothing.
        throw std::runtime_error("no schema " + std::string(title));
    }

    static std::vector<std::string> file_names(const RegisteredSchema& schema) {
        std::vector<std::string> names;
        for (const FileDescriptor* file : schema.files) names.push_back(file->name());
        return names;
    }

    // Every message of both schemas at any depth, map entries included.
    static std::vector<const Descriptor*> all_messages() {
        std::vector<const Descriptor*> all;
        // The lambda calls itself for nested types, which is why it is a std::function captured by
        // reference: a plain auto lambda could not name itself. A parent is added before the types
        // nested in it.
        std::function<void(const Descriptor*)> add = [&](const Descriptor* message) {
            all.push_back(message);
            for (int i = 0; i < message->nested_type_count(); ++i) add(message->nested_type(i));
        };
        for (const RegisteredSchema& schema : registered_schemas()) {
            for (const FileDescriptor* file : schema.files) {
                // A file lists its top-level messages only; deeper ones are reached through the
                // recursion in add.
                for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
            }
        }
        return all;
    }
};

TEST_F(Registry, CountsEverySchemaOnceWithBackOfficeFirst) {
    register_schemas();  // a second call registers nothing again
    ASSERT_EQ(registered_schemas().size(), 2u);
    EXPECT_EQ(registered_schemas()[0].schema->title, "back-office");

    struct Case {
        std::string_view title;
        size_t files;
        int enums, messages;
    };
    // These totals are pinned on purpose: adding or removing a file, enumeration or message in a
    // schema means changing the matching number here.
    for (const Case& c : {Case{"back-office", 29, 32, 44}, Case{"identity", 28, 27, 48}}) {
        SCOPED_TRACE(c.title);
        const RegisteredSchema& schema = registered(c.title);
        EXPECT_EQ(schema.files.size(), c.files);
        EXPECT_EQ(schema.enum_count(), c.enums);
        EXPECT_EQ(schema.message_count(), c.messages);
    }
}

TEST_F(Registry, RegistersFilesInNameOrderWithImportsFirst) {
    // The names come in by value so they can be rewritten in place: "sap" with "Orvane/model/"
    // becomes "Orvane/model/sap.proto".
    auto prefixed = [](std::string_view directory, std::vector<std::string> names) {
        for (std::string& name : names) name = std::string(directory) + name + ".proto";
        return names;
    };
    // By name alone "configuration" would come first, but it imports database, sap and
    // synchronization, so those three are placed ahead of it. Files already placed that way are
    // not repeated when their own turn comes.
    EXPECT_EQ(file_names(registered("back-office")),
              prefixed("Orvane/model/",
                       {"database", "sap", "synchronization", "configuration", "devicegroup", "device", "endpoint",
                        "file", "usergroup", "user", "issue", "workcode", "log", "permission", "menu", "policyaccount",
                        "policypassword", "policysecurity", "policy", "profile", "query", "report", "useraccount",
                        "usercompanycategory", "usercompanyplace", "usercompanycontract", "usercompany", "version",
                        "visit"}));
    // Imports are placed in the order the importing file declares them, not by name: credentials
    // pulls in fingerprint, tag, password, and only then follows itself. Likewise identification
    // stands before controller, which imports it.
    EXPECT_EQ(file_names(registered("identity")),
              prefixed("Tamsel/model/",
                       {"biometric", "configuration", "fingerprint", "tag", "password", "credentials",
                        "identification", "controller", "image", "data", "database", "dbversion", "device",
                        "endpoint", "eudcc", "log", "network", "plugin", "query", "scanning", "schedule", "terminal",
                        "terminalinformation", "terminalstatus", "user", "userinformation", "version", "workcode"}));
}

TEST_F(Registry, NamesDeclaredInBothPackagesAreDistinctTypes) {
    const std::vector<std::string> shared = {
        "ApplicationProtocol", "Configuration", "ConfigurationType", "Database", "DatabaseType", "DatabaseVersion",
        "Driver", "Endpoint", "Event", "Filter", "GpsIndicator", "GpsValid", "InOut", "InternetProtocol", "Log",
        "Query", "Sort", "TransportProtocol", "User", "Version", "Workcode"};
    for (const std::string& name : shared) {
        SCOPED_TRACE(name);
        // A shared name may be a message or an enumeration, and the two have unrelated descriptor
        // classes. A const void* holds either, and comparing addresses is enough to tell two types
        // apart.
        const void* identity = find_message("Tamsel.model." + name);
        const void* back_office = find_message("Orvane.model." + name);
        // The enumeration lookup runs only when no message has the name, so each package is
        // resolved on its own.
        if (!identity) identity = find_enum("Tamsel.model." + name);
        if (!back_office) back_office = find_enum("Orvane.model." + name);
        ASSERT_NE(identity, nullptr);
        ASSERT_NE(back_office, nullptr);
        EXPECT_NE(identity, back_office);
    }
    EXPECT_EQ(find_message("Tamsel.model.User")->file()->name(), "Tamsel/model/user.proto");
    EXPECT_EQ(find_message("Orvane.model.User")->file()->name(), "Orvane/model/user.proto");
}

// Protobuf turns each map field into a nested entry message, as biographic_string gives
// BiographicStringEntry. Such types exist in the pool but must not be offered as messages of the
// schema, while a nested message written by hand must be.
TEST_F(Registry, MapEntriesAreNoMessageTypesButNestedMessagesAre) {
    for (std::string entry : {"Tamsel.model.Identification.BiographicStringEntry",
                              "Tamsel.model.Identification.BiographicIntegerEntry",
                              "Tamsel.model.Identification.CustomStringEntry",
                              "Tamsel.model.Identification.CustomIntegerEntry",
                              "Orvane.model.ConfigurationCommon.NameEntry"}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(find_message(entry), nullptr);
        // The entry is still part of its file's descriptor.
        const Descriptor* entry_type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(entry);
        ASSERT_NE(entry_type, nullptr);
        EXPECT_TRUE(entry_type->options().map_entry());
    }
    const Descriptor* route = find_message("Orvane.model.PermissionItem.Route");
    ASSERT_NE(route, nullptr);
    // Descriptors of one pool are unique per type, so comparing pointers is a full identity check.
    EXPECT_EQ(route->containing_type(), find_message("Orvane.model.PermissionItem"));
    EXPECT_EQ(find_message("Tamsel.model.TagStatus"), nullptr);  // an enumeration, not a message
    // The reverse of the line above: Tag is a message, so asking for it as an enumeration finds
    // nothing.
    EXPECT_EQ(find_enum("Tamsel.model.Tag"), nullptr);
}

TEST_F(Registry, FindsFilesByRegisteredNameWithPackageAndImportsInDeclaredOrder) {
    struct Case {
        std::string file, package;
        std::vector<std::string> imports;
    };
    // The controller case shows that a file's dependencies may include google/protobuf files,
    // although the registered file lists hold the schema's own files only.
    const Case cases[] = {
        {"Tamsel/model/credentials.proto", "Tamsel.model",
         {"Tamsel/model/fingerprint.proto", "Tamsel/model/tag.proto", "Tamsel/model/password.proto"}},
        {"Tamsel/model/controller.proto", "Tamsel.model",
         {"google/protobuf/timestamp.proto", "google/protobuf/duration.proto", "Tamsel/model/identification.proto"}},
        {"Orvane/model/configuration.proto", "Orvane.model",
         {"Orvane/model/database.proto", "Orvane/model/sap.proto", "Orvane/model/synchronization.proto"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const FileDescriptor* file = find_file(c.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), c.package);
        std::vector<std::string> imports;
        // Protobuf numbers dependencies in the order of the import statements, so the comparison
        // below is sensitive to order.
        for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
        EXPECT_EQ(imports, c.imports);
    }
    EXPECT_EQ(find_file("Orvane/model/biometric.proto"), nullptr);  // an identity file only
    // A lookup needs the full registered path; the bare file name does not match.
    EXPECT_EQ(find_file("user.proto"), nullptr);
}

// The 50 lives only in the OpenAPI annotation. A message whose limit was never set still reads 0,
// so code that wants the documented default has to apply it itself.
TEST_F(Registry, QueryLimitCarriesTheApiDefaultButDefaultsToZero) {
    namespace openapi = grpc::gateway::protoc_gen_openapiv2::options;
    for (std::string query : {"Tamsel.model.Query", "Orvane.model.Query"}) {
        SCOPED_TRACE(query);
        const Descriptor* type = find_message(query);
        ASSERT_NE(type, nullptr);
        const FieldDescriptor* limit = type->FindFieldByName("limit");
        ASSERT_NE(limit, nullptr);
        EXPECT_EQ(limit->number(), 3);
        EXPECT_EQ(limit->type(), FieldDescriptor::TYPE_UINT32);
        // This has to hold before the next line, because GetExtension on an absent extension
        // quietly returns a default instance.
        ASSERT_TRUE(limit->options().HasExtension(openapi::openapiv2_field));
        EXPECT_EQ(limit->options().GetExtension(openapi::openapiv2_field).default_(), "50");
        EXPECT_EQ(limit->default_value_uint32(), 0u);
        // The page field of the same message has no annotation, which shows that HasExtension
        // tells the two apart.
        EXPECT_FALSE(type->FindFieldByName("page")->options().HasExtension(openapi::openapiv2_field));
    }
}

TEST_F(Registry, NewMessageIsAnEmptyGeneratedMessageOfTheType) {
    const Descriptor* type = find_message("Tamsel.model.Identification");
    ASSERT_NE(type, nullptr);
    auto message = new_message(*type);
    ASSERT_NE(message.get(), nullptr);
    EXPECT_EQ(message->GetDescriptor(), type);
    EXPECT_EQ(message->ByteSizeLong(), 0u);
    // A dynamic message could carry the same descriptor and also be empty. Only the cast proves
    // that the object is of the compiled class, which callers need in order to use its accessors.
    EXPECT_NE(dynamic_cast<Tamsel::model::Identification*>(message.get()), nullptr);
}

// The JSON name of a field: each underscore dropped and the letter after it upper-cased.
std::string json_name_rule(const std::string& field) {
    std::string name;
    // Remembers an underscore until the next other character. A run of underscores therefore
    // counts as one, a trailing one just disappears, and the first letter keeps its case:
    // Visit_place gives VisitPlace.
    bool upper = false;
    for (char c : field) {
        if (c == '_') {
            upper = true;
        } else {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a signed char could give.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return name;
}

TEST_F(Registry, JsonNamesFollowTheUnderscoreRuleForEveryField) {
    int fields = 0;
    for (const Descriptor* message : all_messages()) {
        for (int i = 0; i < message->field_count(); ++i) {
            const FieldDescriptor* field = message->field(i);
            // No field sets a JSON name of its own, so the name compared next is the one protobuf
            // derives from the field name.
            EXPECT_FALSE(field->has_json_name()) << field->full_name();
            EXPECT_EQ(field->json_name(), json_name_rule(field->name())) << field->full_name();
            ++fields;
        }
    }
    // Keeps the loop from passing without having checked anything, should the list of messages
    // come back empty or short.
    EXPECT_GT(fields, 500);

    struct Case {
        std::string message, field, json_name;
    };
    // Fixed answers beside the computed ones, so that a mistake in json_name_rule cannot hide:
    // they cover a plain underscore, a leading capital and a name without underscores that must
    // stay as it is.
    for (const Case& c : {Case{"Tamsel.model.StatusRequest", "serial_number", "serialNumber"},
                          Case{"Orvane.model.VisitLog", "Visit_place", "VisitPlace"},
                          Case{"Orvane.model.Menu", "iconCls", "iconCls"},
                          Case{"Tamsel.model.Identification", "biographic_string", "biographicString"}}) {
        const Descriptor* message = find_message(c.message);
        ASSERT_NE(message, nullptr) << c.message;
        ASSERT_NE(message->FindFieldByName(c.field), nullptr) << c.field;
        EXPECT_EQ(message->FindFieldByName(c.field)->json_name(), c.json_name);
    }
}

// A schema over the identity files with the given provided types, for checking registration's findings.
Schema identity_with(std::vector<SchemaFile> files) { return Schema{"test", "Tamsel.model", "Tamsel/model/", files}; }

// Each schema differs from the generated pool in one way, and the whole error text is compared. In
// these messages "declared" counts what the descriptor holds and "provided" what the schema lists:
// tag.proto declares one message, so listing Tag and Ghost reads "1 declared, 2 provided".
TEST(RegisterSchema, ReportsTheFileAndTheNameThatDoNotMatchTheBuild) {
    struct Case {
        std::string_view what;
        Schema schema;
        std::string error;
    };
    // In the package case the names differ only by their prefix, so it passes only if full names
    // are compared. In the import case credentials needs fingerprint, tag and password; only
    // password is listed, and the first import lacking, fingerprint, is the one reported.
    const Case cases[] = {
        {"message not declared", identity_with({{"tag", {"TagType", "TagStatus"}, {"Tag", "Ghost"}}}),
         "schema file Tamsel/model/tag.proto: message Tamsel.model.Ghost is provided by the build but not declared "
         "(1 declared, 2 provided)"},
        {"enumeration not provided", identity_with({{"tag", {"TagType"}, {"Tag"}}}),
         "schema file Tamsel/model/tag.proto: enumeration Tamsel.model.TagStatus is declared but not provided by the "
         "build (2 declared, 1 provided)"},
        {"other name", identity_with({{"password", {}, {"Secret"}}}),
         "schema file Tamsel/model/password.proto: message Tamsel.model.Password is declared where the build provides "
         "Tamsel.model.Secret (1 declared, 1 provided)"},
        {"other package", Schema{"test", "Orvane.model", "Tamsel/model/", {{"password", {}, {"Password"}}}},
         "schema file Tamsel/model/password.proto: message Tamsel.model.Password is declared where the build provides "
         "Orvane.model.Password (1 declared, 1 provided)"},
        {"import not provided", identity_with({{"credentials", {}, {"Credentials"}}, {"password", {}, {"Password"}}}),
         "schema file Tamsel/model/credentials.proto: imports Tamsel/model/fingerprint.proto, which the build does not "
         "provide"},
        {"file missing", identity_with({{"nothing", {}, {}}}),
         "schema file Tamsel/model/nothing.proto is not registered: not in the pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new result for each case, so nothing registered by an earlier one carries over.
        RegisteredSchema out;
        MaybeError error = register_schema(*google::protobuf::DescriptorPool::generated_pool(), c.schema, out);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), c.error);
    }
}

TEST(RegisterSchema, ImportedFilesComeFirstAndEachFileOnce) {
    // Credentials is listed first but imports the other three, so it must come out last. Tag comes
    // out before password, against the list's order, because credentials declares its imports that
    // way.
    Schema schema = identity_with({{"credentials", {}, {"Credentials"}},
                                   {"fingerprint", {"Finger", "Algorithm"}, {"Fingerprint"}},
                                   {"password", {}, {"Password"}},
                                   {"tag", {"TagType", "TagStatus"}, {"Tag"}}});
    RegisteredSchema out;
    ASSERT_FALSE(register_schema(*google::protobuf::DescriptorPool::generated_pool(), schema, out));
    std::vector<std::string> names;
    for (const FileDescriptor* file : out.files) names.push_back(file->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Tamsel/model/fingerprint.proto", "Tamsel/model/tag.proto",
                                               "Tamsel/model/password.proto", "Tamsel/model/credentials.proto"}));
    // Finger, Algorithm, TagType and TagStatus: the totals run over all files of the schema.
    EXPECT_EQ(out.enum_count(), 4);
    EXPECT_EQ(out.message_count(), 4);
}

TEST(RegisterSchema, AConflictInThePoolNamesTheFileAndTheName) {
    // Enumeration values share their package's scope, so a second CLASH in another file is a conflict that
    // protobuf finds only when it builds that file.
    google::protobuf::SimpleDescriptorDatabase database;
    // Builds two files that are each valid alone. Their enumerations and zero values get different
    // names, which leaves CLASH as the only name they share.
    for (const char* name : {"a", "b"}) {
        google::protobuf::FileDescriptorProto file;
        file.set_name(std::string("clash/") + name + ".proto");
        file.set_package("clash");
        file.set_syntax("proto3");
        auto* enumeration = file.add_enum_type();
        enumeration->set_name(std::string("Enum_") + name);
        auto* zero = enumeration->add_value();
        zero->set_name(std::string("ZERO_") + name);
        // proto3 requires an enumeration's first value to be zero; without this value the files
        // would fail for another reason than the clash.
        zero->set_number(0);
        auto* clash = enumeration->add_value();
        clash->set_name("CLASH");
        clash->set_number(1);
        ASSERT_TRUE(database.Add(file));
    }
    // The pool keeps a pointer to the database and builds files from it on demand, so the database
    // is declared first and destroyed last.
    google::protobuf::DescriptorPool pool(&database);
    // Listed with b first, yet the error below is expected for b and not for a: files are taken in
    // name order, so a is built first and b is the one that runs into it.
    Schema schema{"test", "clash", "clash/", {{"b", {"Enum_b"}, {}}, {"a", {"Enum_a"}, {}}}};

    RegisteredSchema out;
    MaybeError error = register_schema(pool, schema, out);
    ASSERT_TRUE(error);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the text is protobuf's own wording.
    EXPECT_EQ(error->text().rfind("schema file clash/b.proto is not registered: ", 0), 0u) << error->text();
    EXPECT_NE(error->text().find("clash.CLASH"), std::string::npos) << error->text();
    EXPECT_NE(error->text().find("clash/a.proto"), std::string::npos) << error->text();
    // A failure does not empty the result: files registered before it stay in, so a caller must go
    // by the returned error and not by whether files are present.
    ASSERT_EQ(out.files.size(), 1u);
    EXPECT_EQ(out.files[0]->name(), "clash/a.proto");
}

// Inflates one complete gzip stream and records a test failure when it is damaged, cut short or
// followed by more bytes. It still returns what it could inflate, so the caller's comparison shows
// the difference too.
std::string inflate_gzip(std::string_view stream) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format, and so check the trailer's CRC-32 and length.
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    // zlib's input pointer is not const by default; inflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[16384];
    int status;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // The room left in the buffer tells how much this round produced: 40000 bytes would come
        // as 16384, 16384 and 7232. The append comes before the status is tested because the round
        // that ends the stream can still yield data.
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&z);
    return out;
}

TEST_F(Registry, GzippedDescriptorInflatesToTheSerializedFileDescriptor) {
    // The length is given because the header contains zero bytes; built from the bare literal, the
    // string would stop at the first of them.
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    for (const RegisteredSchema& schema : registered_schemas()) {
        for (const FileDescriptor* file : schema.files) {
            SCOPED_TRACE(file->name());
            google::protobuf::FileDescriptorProto proto;
            // The expected bytes are made afresh from the live descriptor, so a gzipped copy that
            // had gone stale or belonged to another file would not match.
            file->CopyTo(&proto);
            std::string_view gzipped = gzipped_descriptor(*file);
            EXPECT_EQ(gzipped.substr(0, 10), header);
            EXPECT_EQ(inflate_gzip(gzipped), proto.SerializeAsString());
        }
    }
}

// No schema file's descriptor comes near 65535 bytes (the largest, a log file, is about 8 KB), so the block
// splitting is shown on made-up data.
TEST(GzipStored, SplitsIntoStoredBlocksOfAtMost65535BytesTheLastOneFinal) {
    // Here blocks holds the payload length expected of each stored block, in order.
    struct Case {
        size_t size;
        std::vector<size_t> blocks;
    };
    // A stored block's length field has 16 bits, hence the limit. The cases sit on its edges:
    // empty data still needs one block, 65535 bytes fill one exactly, and one byte more opens a
    // second.
    for (const Case& c : {Case{0, {0}}, Case{1, {1}}, Case{65535, {65535}}, Case{65536, {65535, 1}},
                          Case{2 * 65535 + 7, {65535, 65535, 7}}}) {
        SCOPED_TRACE(c.size);
        std::string data(c.size, '\0');
        // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern along the
        // data, so pieces put together in the wrong order do not look alike.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
        const std::string gzipped = gzip_stored(data);
        // Ten bytes of header, five before each block and eight of trailer: 65536 bytes in two
        // blocks make 10 + 10 + 65536 + 8 = 65564. The test stops here on a mismatch, since the
        // reads below rely on this size.
        ASSERT_EQ(gzipped.size(), 10 + 5 * c.blocks.size() + c.size + 8);

        size_t at = 10;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // Reads relative to the current block. Without the unsigned type, bytes from 0x80 up
            // could turn negative and spoil the values put together below.
            auto byte = [&](size_t offset) { return static_cast<unsigned char>(gzipped[at + offset]); };
            // The lowest bit marks the last block and the two type bits are zero for stored data.
            // The remaining bits are padding, so the whole byte can be compared.
            EXPECT_EQ(byte(0), i + 1 == c.blocks.size() ? 0x01 : 0x00) << "block " << i;
            // Lengths are stored low byte first: a block of 7 reads 07 00.
            EXPECT_EQ(byte(1) | byte(2) << 8, c.blocks[i]) << "block " << i;
            // The length is followed by its complement: for 7 that is 0xfff8, and for a full block
            // of 65535 it is 0.
            EXPECT_EQ(byte(3) | byte(4) << 8, 0xffff ^ c.blocks[i]) << "block " << i;
            at += 5 + c.blocks[i];
        }
        EXPECT_EQ(inflate_gzip(gzipped), data);  // zlib checks the CRC-32 and the length
    }
    // For empty data the entire stream is fixed: 10 + 5 + 8 = 23 bytes, with the CRC-32 and the
    // length both zero. The explicit size is needed because of the zero bytes inside.
    EXPECT_EQ(gzip_stored(""), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01\x00\x00\xff\xff"
                                           "\x00\x00\x00\x00\x00\x00\x00\x00",
                                           23));
}

TEST_F(Registry, LegacyDescriptorGivesTheIndexPathInItsFile) {
    struct Case {
        std::string name;
        std::vector<int> path;
    };
    // The path leads from the file down through nesting: {1, 0} is the first message nested in the
    // file's second one.
    for (const Case& c : {Case{"Tamsel.model.Tag", {0}}, Case{"Tamsel.model.SummaryCredentialCode", {2}},
                          Case{"Orvane.model.PermissionItem", {1}},
                          Case{"Orvane.model.PermissionItem.Route", {1, 0}}}) {
        SCOPED_TRACE(c.name);
        const Descriptor* message = find_message(c.name);
        ASSERT_NE(message, nullptr);
        LegacyDescriptor legacy = legacy_descriptor(*message);
        EXPECT_EQ(legacy.index_path, c.path);
        EXPECT_EQ(legacy.gzipped_file, gzipped_descriptor(*message->file()));
    }
    // Enumerations are numbered apart from messages: Tag and TagType are both {0} in the same
    // file.
    for (const Case& c : {Case{"Tamsel.model.TagType", {0}}, Case{"Tamsel.model.TagStatus", {1}},
                          Case{"Orvane.model.Type", {3}}}) {
        SCOPED_TRACE(c.name);
        const google::protobuf::EnumDescriptor* enumeration = find_enum(c.name);
        ASSERT_NE(enumeration, nullptr);
        EXPECT_EQ(legacy_descriptor(*enumeration).index_path, c.path);
    }
}

TEST_F(Registry, GzippedDescriptorIsMadeOnceAndSharedByAllThreads) {
    const FileDescriptor* file = find_file("Orvane/model/permission.proto");
    ASSERT_NE(file, nullptr);
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run. Taking i %
        // 5 asks through different enumerations, which must all lead to the one copy kept for
        // their file; the file needs at least five of them.
        threads.emplace_back([&, i] { seen[i] = legacy_descriptor(*file->enum_type(i % 5)).gzipped_file.data(); });
    }
    // All threads must have finished before their results are read.
    for (std::thread& thread : threads) thread.join();
    // Compares addresses, not contents: equal bytes in separate copies would fail, which is what
    // shows that the descriptor was made once.
    for (const char* data : seen) EXPECT_EQ(data, gzipped_descriptor(*file).data());
}

}  // namespace
}  // namespace nodra::schema
