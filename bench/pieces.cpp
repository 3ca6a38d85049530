// The in-process pieces every event goes through, each beside the protobuf
// runtime's own way of doing the same job, measured in the same run:
//   status body: JSON text into the status record    | into google.protobuf.Struct
//   identification: tag JSON into the message        | JsonStringToMessage
//   identification: one-line text form               | TextFormat::Printer, single line
// The bodies are those of bench/scenarios.sh.
#include <benchmark/benchmark.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Tamsel/model/identification.pb.h"
#include "json/parser.h"
#include "json/reader.h"
#include "schema/tag_json.h"
#include "schema/text_form.h"
#include "terminal/model.h"
#include "terminal/model_json.h"

namespace {

const std::string kStatusBody =
    R"({"serialNumber":"T-100","model":"NT4","version":"1.2.3","uptime":90000000000,"temperature":21.5,)"
    R"("ip":"10.1.2.3","ts":"2026-12-15T10:00:00Z","ioActions":{"inputs":[{"name":"door","io":"1"}],)"
    R"("outputs":[{"name":"relay","io":"1"}]}})";
const std::string kIdentification = R"({"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}})";

// Stops the run when a piece fails: a benchmark of a failing path measures nothing.
void require(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "pieces: " << what << " failed\n";
        std::exit(1);
    }
}

Tamsel::model::Identification identification() {
    Tamsel::model::Identification id;
    require(!nodra::schema::read_tag_json(kIdentification, id, nodra::json::UnknownKeys::refuse), "tag JSON");
    return id;
}

void StatusBodyIntoRecord(benchmark::State& state) {
    for (auto _ : state) {
        nodra::model::StatusRequest event;
        const nodra::json::Parsed parsed = nodra::json::parse(kStatusBody, false);
        nodra::json::Reader reader;
        nodra::model::read(reader, parsed.value, event);
        require(!parsed.failure && !reader.failure(), "status body");
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(StatusBodyIntoRecord);

void IdentificationFromTagJson(benchmark::State& state) {
    for (auto _ : state) {
        Tamsel::model::Identification id;
        require(!nodra::schema::read_tag_json(kIdentification, id, nodra::json::UnknownKeys::refuse), "tag JSON");
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(IdentificationFromTagJson);

// The peer of both readers: the runtime's JSON parser into a message of type M.
template <class M>
void RuntimeJsonInto(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        M message;
        require(google::protobuf::util::JsonStringToMessage(text, &message).ok(), "JsonStringToMessage");
        benchmark::DoNotOptimize(message);
    }
}
[[maybe_unused]] const auto* const kStatusBodyIntoStruct =
    benchmark::RegisterBenchmark("StatusBodyIntoStruct", RuntimeJsonInto<google::protobuf::Struct>, kStatusBody);
[[maybe_unused]] const auto* const kIdentificationFromRuntimeJson = benchmark::RegisterBenchmark(
    "IdentificationFromRuntimeJson", RuntimeJsonInto<Tamsel::model::Identification>, kIdentification);

void IdentificationTextForm(benchmark::State& state) {
    const Tamsel::model::Identification id = identification();
    for (auto _ : state) benchmark::DoNotOptimize(nodra::schema::text_form(&id));
}
BENCHMARK(IdentificationTextForm);

void IdentificationRuntimePrinter(benchmark::State& state) {
    const Tamsel::model::Identification id = identification();
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    for (auto _ : state) {
        std::string text;
        require(printer.PrintToString(id, &text), "TextFormat::Printer");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(IdentificationRuntimePrinter);

}  // namespace

BENCHMARK_MAIN();
