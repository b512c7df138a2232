// Parsing, reading and writing a few MB of JSON: journal-like lines, one
// large document, one long escaped string.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace json = vireton::json;

namespace {

constexpr int kLines = 8000;  // about 4 MB of lines

std::string journal_line(int i) {
  return fmt::format(
      R"({{"sequence":{},"at":"2024-05-01T12:00:{:02}.123+00:00","previous_hash":"sha256:{:064x}",)"
      R"("hash":"sha256:{:064x}","event":"consequential_result","call_id":"call_{}","tool":"edit_file",)"
      R"("succeeded":{},"result_hash":"sha256:{:064x}","changed_paths":["src/lib.rs","src/m{}.rs"],)"
      R"("note":"line one\nline \"two\"\t\u00e9 caf\u00e9 {}","ratio":{}.{}5,"nested":{{"a":[1,-2,3.5,null,true],"b":{{}}}}}})",
      i + 1, i % 60, i, i + 1, i, i % 2 == 0 ? "true" : "false", i * 7, i, std::string(i % 200, 'x'),
      i, i % 10);
}

// Built on the first call and kept until exit, so callers share one text and the returned
// reference stays valid.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kLines; ++i) out.push_back(journal_line(i));
    return out;
  }();
  return all;
}

std::int64_t total_bytes(const std::vector<std::string>& v) {
  std::int64_t n = 0;
  for (const auto& s : v) n += static_cast<std::int64_t>(s.size());
  return n;
}

// Joins the same records into a single array, so this parse handles the same content as the
// line-by-line one, plus brackets and separators.
const std::string& document() {
  static const std::string doc = [] {
    std::string out = "[";
    for (std::size_t i = 0; i < lines().size(); ++i) {
      // JSON allows no comma before the first element, so the separator goes in front of each
      // later one.
      if (i > 0) out += ",\n";
      out += lines()[i];
    }
    return out + "]";
  }();
  return doc;
}

const std::string& long_string() {
  static const std::string text = [] {
    // Holds real newlines, tabs and quotes, which need escaping, beside two-byte and four-byte
    // UTF-8 characters. The loop overshoots 4,000,000 bytes by less than one repeat, and quoting
    // then lengthens the text further.
    std::string body;
    while (body.size() < 4'000'000) body += "fn main() {\n\tprintln!(\"caf\xC3\xA9 \xF0\x9F\x98\x80\");\n}\n";
    return json::quote(body);
  }();
  return text;
}

void BM_ParseLines(benchmark::State& state) {
  for (auto _ : state) {
    // DoNotOptimize keeps the otherwise unused result from being optimised away. The temporary
    // dies within the loop, so the time covers freeing the value as well as parsing it.
    for (const auto& line : lines()) benchmark::DoNotOptimize(json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines()));
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

void BM_ParseDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(document()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

void BM_ParseLongString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(long_string()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(long_string().size()));
}
BENCHMARK(BM_ParseLongString)->Unit(benchmark::kMillisecond);

// Takes six of the keys that journal_line writes; `at`, `previous_hash`, `hash`, `event`, `note`,
// `ratio` and `nested` have no member here.
struct Result {
  std::uint64_t sequence = 0;
  std::string call_id, tool, result_hash;
  bool succeeded = false;
  std::vector<std::string> changed_paths;
};

// The type_identity argument carries only the type, so no Result is needed to select this
// overload, and argument-dependent lookup can find it in this unnamed namespace. The key strings
// must match those in journal_line. The binding is static because a reference to it is returned.
const auto& json_binding(std::type_identity<Result>) {
  static constexpr auto kBinding = json::record(
      "struct Result", json::member("sequence", &Result::sequence),
      json::member("call_id", &Result::call_id), json::member("tool", &Result::tool),
      json::member("succeeded", &Result::succeeded),
      json::member("result_hash", &Result::result_hash),
      json::member("changed_paths", &Result::changed_paths));
  return kBinding;
}

void BM_ReadRecords(benchmark::State& state) {
  std::vector<json::Value> parsed;
  // Parsing happens before the timed loop, so only the conversion from Value to Result is
  // measured.
  for (const auto& line : lines()) parsed.push_back(json::parse(line));
  for (auto _ : state) {
    for (const auto& v : parsed) {
      Result r = json::read<Result>(v);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(parsed.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  const json::Value v = json::parse(document());
  std::string out;
  for (auto _ : state) {
    // Clearing rather than recreating the string normally keeps its capacity, so later iterations
    // measure writing more than buffer growth.
    out.clear();
    json::Writer(out).value(v);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, not those of the parsed input; `out` still holds the last
  // iteration's text, and each iteration writes the same value.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

// Its byte count includes the layout whitespace, so compare its time, not its bytes per second,
// with BM_WriteCompact.
void BM_WritePretty(benchmark::State& state) {
  const json::Value v = json::parse(document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer(out, json::Style::pretty).value(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_WriteGeneric(benchmark::State& state) {
  // The conversion to an nlohmann tree is done once outside the loop, leaving only the writer's
  // walk over that tree to be timed.
  const nlohmann::json j = json::to_generic(json::parse(document()));
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer(out).generic(j);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteGeneric)->Unit(benchmark::kMillisecond);

void BM_WriteLongString(benchmark::State& state) {
  // Parsing undoes the quoting, so append_quoted receives the raw newlines, tabs and quotes and
  // has to escape them again.
  const std::string text = json::parse(long_string()).as_string();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::append_quoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteLongString)->Unit(benchmark::kMillisecond);

void BM_FormatDoubles(benchmark::State& state) {
  std::vector<double> values;
  // Odd `i` scales up and even `i` scales down, so neighbours differ widely in magnitude: 1 gives
  // 1e10, 2 gives 5e-11 and 100000 gives 1e-15.
  for (int i = 1; i <= 100000; ++i) values.push_back(1.0 / i * (i % 2 ? 1e10 : 1e-10));
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The numbers are run together without separators; the output serves only as a sink for the
    // formatter.
    for (double d : values) json::append_f64(out, d);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_FormatDoubles)->Unit(benchmark::kMillisecond);

}  // namespace
