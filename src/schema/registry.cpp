#include "schema/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

#include "core/log.h"

namespace nodra::schema {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;

int count_messages(const Descriptor& message) {
    if (message.options().map_entry()) return 0;
    int count = 1;
    for (int i = 0; i < message.nested_type_count(); ++i) count += count_messages(*message.nested_type(i));
    return count;
}

int count_enums(const Descriptor& message) {
    int count = message.enum_type_count();
    for (int i = 0; i < message.nested_type_count(); ++i) count += count_enums(*message.nested_type(i));
    return count;
}

// Protobuf tells why a file could not be built only through its log. While a file is looked up, the log is
// collected here instead, so that the problem can carry protobuf's reason. Start-up runs on one thread, and
// protobuf's log handler is process-wide, hence the static buffer.
class ProtobufLogCapture {
public:
    ProtobufLogCapture() : previous_(google::protobuf::SetLogHandler(&collect)) { text().clear(); }
    ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

    static std::string& text() {
        static std::string collected;
        return collected;
    }

private:
    static void collect(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        auto start = message.find_first_not_of(' ');
        if (start == std::string::npos) return;
        if (!text().empty()) text() += " ";
        text() += message.substr(start);
    }

    google::protobuf::LogHandler* previous_;
};

// Compares the full names a file declares with those the build provides, both in declaration order.
MaybeError compare_types(const FileDescriptor& file, std::string_view kind, const std::vector<std::string>& declared,
                         const std::vector<std::string>& provided) {
    auto [d, p] = std::mismatch(declared.begin(), declared.end(), provided.begin(), provided.end());
    if (d == declared.end() && p == provided.end()) return std::nullopt;
    std::string text = "schema file " + file.name() + ": " + std::string(kind) + " ";
    if (d == declared.end()) {
        text += *p + " is provided by the build but not declared";
    } else if (p == provided.end()) {
        text += *d + " is declared but not provided by the build";
    } else {
        text += *d + " is declared where the build provides " + *p;
    }
    text += " (" + std::to_string(declared.size()) + " declared, " + std::to_string(provided.size()) + " provided)";
    return Error(text);
}

// What each side checks. Protobuf's generated pool, while the program loads, aborts the process on a second file of
// the same name or a top-level type name taken twice. When it builds a file (here, on the first lookup) it refuses
// any full name already taken (types, enumeration values, a package that names another declaration) and import
// cycles; the file then stays out of the pool, which we report with protobuf's reason. We check that every file of
// the schema is in the pool, that the files of the schema it imports are provided too, and that its top-level
// enumerations and messages are exactly those the build provides for it.
class SchemaRegistration {
public:
    SchemaRegistration(const DescriptorPool& pool, const Schema& schema, RegisteredSchema& out)
        : pool_(pool), schema_(schema), out_(out) {}

    MaybeError run() {
        std::vector<const SchemaFile*> files;
        for (const SchemaFile& file : schema_.files) files.push_back(&file);
        std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->name < b->name; });
        for (const SchemaFile* file : files) {
            if (auto error = register_file(*file)) return error;
        }
        return std::nullopt;
    }

private:
    std::string registered_name(const SchemaFile& file) const {
        return std::string(schema_.directory) + std::string(file.name) + ".proto";
    }

    std::vector<std::string> full_names(const std::vector<std::string_view>& names) const {
        std::vector<std::string> result;
        for (std::string_view name : names) result.push_back(std::string(schema_.package) + "." + std::string(name));
        return result;
    }

    const SchemaFile* provided_file(const std::string& registered) const {
        for (const SchemaFile& file : schema_.files) {
            if (registered_name(file) == registered) return &file;
        }
        return nullptr;
    }

    MaybeError register_file(const SchemaFile& provided) {
        const std::string name = registered_name(provided);
        if (registered_.count(name)) return std::nullopt;

        const FileDescriptor* file;
        {
            ProtobufLogCapture capture;
            file = pool_.FindFileByName(name);
            if (!file) {
                std::string reason = capture.text().empty() ? "not in the pool" : capture.text();
                return Error("schema file " + name + " is not registered: " + reason);
            }
        }

        for (int i = 0; i < file->dependency_count(); ++i) {
            const FileDescriptor& import = *file->dependency(i);
            if (!import.name().starts_with(schema_.directory)) continue;
            const SchemaFile* imported = provided_file(import.name());
            if (!imported) {
                return Error("schema file " + name + ": imports " + import.name() +
                             ", which the build does not provide");
            }
            if (auto error = register_file(*imported)) return error;
        }

        std::vector<std::string> enums, messages;
        for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->full_name());
        for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->full_name());
        if (auto error = compare_types(*file, "enumeration", enums, full_names(provided.enums))) return error;
        if (auto error = compare_types(*file, "message", messages, full_names(provided.messages))) return error;

        registered_.insert(name);
        out_.files.push_back(file);
        return std::nullopt;
    }

    const DescriptorPool& pool_;
    const Schema& schema_;
    RegisteredSchema& out_;
    std::set<std::string> registered_;
};

std::vector<RegisteredSchema>& registry() {
    static std::vector<RegisteredSchema> schemas;
    return schemas;
}

}  // namespace

int RegisteredSchema::enum_count() const {
    int count = 0;
    for (const FileDescriptor* file : files) {
        count += file->enum_type_count();
        for (int i = 0; i < file->message_type_count(); ++i) count += count_enums(*file->message_type(i));
    }
    return count;
}

int RegisteredSchema::message_count() const {
    int count = 0;
    for (const FileDescriptor* file : files) {
        for (int i = 0; i < file->message_type_count(); ++i) count += count_messages(*file->message_type(i));
    }
    return count;
}

MaybeError register_schema(const DescriptorPool& pool, const Schema& schema, RegisteredSchema& out) {
    out.schema = &schema;
    return SchemaRegistration(pool, schema, out).run();
}

void register_schemas() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Schema& schema : schemas()) {
            RegisteredSchema registered;
            if (auto error = register_schema(*DescriptorPool::generated_pool(), schema, registered)) {
                const std::string context = "could not register the " + std::string(schema.title) + " schema: %w";
                Error fatal = Error::wrap(context, *error);
                log::fatal().err("error", &fatal).msg("");
            }
            registry().push_back(std::move(registered));
        }
    });
}

const std::vector<RegisteredSchema>& registered_schemas() { return registry(); }

const FileDescriptor* find_file(std::string_view registered_name) {
    return DescriptorPool::generated_pool()->FindFileByName(std::string(registered_name));
}

const Descriptor* find_message(std::string_view full_name) {
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
    return message && !message->options().map_entry() ? message : nullptr;
}

const EnumDescriptor* find_enum(std::string_view full_name) {
    return DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(full_name));
}

std::unique_ptr<google::protobuf::Message> new_message(const Descriptor& type) {
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
    return std::unique_ptr<google::protobuf::Message>(prototype ? prototype->New() : nullptr);
}

}  // namespace nodra::schema
