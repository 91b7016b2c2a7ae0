// Building an "agent data" upload and locating tags in a 1 MB "active checks"
// reply, next to the same work done with RapidJSON's writer and DOM parser.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/json.h"

namespace {

// Two JSON tasks are each timed twice, once with the trv_json functions and once with RapidJSON,
// on identical input. The writing pair serializes the list from sample_values; the reading pair
// walks the reply from large_reply and pulls four tags out of each item. Both inputs are built
// once, on first use and before the timed loop, and are then only read. Documents, buffers and
// parsers are created inside the loop, so their allocation and release count as part of the work.
// The bytes and items counters let a reader check that both sides of a pair did comparable work.
constexpr int kValues = 100;

// The strings are owned here, so the c_str() pointers handed to the writers stay valid as long as
// the static list does.
struct agent_value {
  std::string host, key, value;
  uint64_t id, clock, ns;
};

const std::vector<agent_value>& sample_values() {
  static const std::vector<agent_value> values = [] {
    std::vector<agent_value> list;
    for (int i = 0; i < kValues; ++i) {
      // Every tenth value holds a tab, quotes and a backslash, so 10 of the 100 need escaping. The
      // others are plain numbers: i = 3 gives the value "3.750000", clock 1700000003 and id 4.
      list.push_back({"web-01", "vfs.fs.size[C:,pfree" + std::to_string(i) + "]",
                      i % 10 == 0 ? "line\twith \"quotes\" and \\ path" : std::to_string(i * 1.25),
                      static_cast<uint64_t>(i + 1), 1700000000u + static_cast<uint64_t>(i),
                      123456789u + static_cast<uint64_t>(i)});
    }
    return list;
  }();
  return values;
}

void BM_build_agent_data(benchmark::State& state) {
  const auto& values = sample_values();
  for (auto _ : state) {
    trv_json_doc doc;
    trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
    trv_json_put_string(doc, "request", "agent data", TRV_JSON_STRING);
    trv_json_open_array(doc, "data");
    for (const agent_value& v : values) {
      // Array elements have no name, hence the null pointer.
      trv_json_open_object(doc, nullptr);
      trv_json_put_string(doc, "host", v.host.c_str(), TRV_JSON_STRING);
      trv_json_put_string(doc, "key", v.key.c_str(), TRV_JSON_STRING);
      trv_json_put_string(doc, "value", v.value.c_str(), TRV_JSON_STRING);
      trv_json_put_uint64(doc, "id", v.id);
      trv_json_put_uint64(doc, "clock", v.clock);
      trv_json_put_uint64(doc, "ns", v.ns);
      trv_json_end(doc);
    }
    // Ends the array; the call inside the loop ended one value's object. The clock and ns that
    // follow therefore land in the root object, beside "data".
    trv_json_end(doc);
    trv_json_put_uint64(doc, "clock", 1700000000);
    trv_json_put_uint64(doc, "ns", 5);
    benchmark::DoNotOptimize(doc.text);
    // Overwritten on each pass with the same number, since the input does not change; it is a
    // size, not a sum.
    state.counters["bytes"] = static_cast<double>(doc.length);
  }
}
BENCHMARK(BM_build_agent_data);

void BM_build_agent_data_rapidjson(benchmark::State& state) {
  const auto& values = sample_values();
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // RapidJSON's writer needs the root object opened and closed explicitly, whereas
    // trv_json_create above leaves the document ready for named values.
    writer.StartObject();
    writer.Key("request");
    writer.String("agent data");
    writer.Key("data");
    writer.StartArray();
    for (const agent_value& v : values) {
      writer.StartObject();
      writer.Key("host");
      // Passing the length spares RapidJSON a scan for the terminator. SizeType is narrower than
      // size_t on 64-bit builds, hence the cast.
      writer.String(v.host.c_str(), static_cast<rapidjson::SizeType>(v.host.size()));
      writer.Key("key");
      writer.String(v.key.c_str(), static_cast<rapidjson::SizeType>(v.key.size()));
      writer.Key("value");
      writer.String(v.value.c_str(), static_cast<rapidjson::SizeType>(v.value.size()));
      writer.Key("id");
      writer.Uint64(v.id);
      writer.Key("clock");
      writer.Uint64(v.clock);
      writer.Key("ns");
      writer.Uint64(v.ns);
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("clock");
    writer.Uint64(1700000000);
    writer.Key("ns");
    writer.Uint64(5);
    writer.EndObject();
    // GetString terminates the text in the buffer; GetSize below does not count that terminator.
    benchmark::DoNotOptimize(buffer.GetString());
    state.counters["bytes"] = static_cast<double>(buffer.GetSize());
  }
}
BENCHMARK(BM_build_agent_data_rapidjson);

// An "active checks" reply of about 1 MB: many items and a few global expressions.
const std::string& large_reply() {
  static const std::string reply = [] {
    trv_json_doc doc;
    trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
    trv_json_put_string(doc, "response", "success", TRV_JSON_STRING);
    trv_json_open_array(doc, "data");
    // The loop is bounded by size, not by a number of items. It stops once the text reaches
    // 1048576 - 4096 = 1044480 bytes, and the margin leaves room for the last item and the regexp
    // section, so the reply stays just under 1 MB.
    for (int i = 0; doc.length < 1024 * 1024 - 4096; ++i) {
      trv_json_open_object(doc, nullptr);
      // The backslashes and quotes in the key have to be escaped when written and unescaped when
      // read, so the readers do more than copy bytes.
      const std::string key = "log[C:\\logs\\app" + std::to_string(i) + ".log,\"^ERROR [0-9]+\",,100]";
      trv_json_put_string(doc, "key", key.c_str(), TRV_JSON_STRING);
      trv_json_put_string(doc, "key_orig", key.c_str(), TRV_JSON_STRING);
      // Delays cycle from 30 to 89: item 75 gets 30 + 15 = 45.
      trv_json_put_uint64(doc, "delay", 30 + static_cast<uint64_t>(i % 60));
      trv_json_put_uint64(doc, "lastlogsize", static_cast<uint64_t>(i) * 1000);
      trv_json_put_uint64(doc, "mtime", 0);
      trv_json_end(doc);
    }
    trv_json_end(doc);
    trv_json_open_array(doc, "regexp");
    trv_json_open_object(doc, nullptr);
    trv_json_put_string(doc, "name", "errors", TRV_JSON_STRING);
    trv_json_put_string(doc, "expression", "error", TRV_JSON_STRING);
    trv_json_put_uint64(doc, "expression_type", 0);
    trv_json_end(doc);
    trv_json_end(doc);
    // Copied with its length into a string of its own, because doc ends with this lambda.
    return std::string(doc.text, doc.length);
  }();
  return reply;
}

// Validate, then read every item's tags, as the active-check list reader does.
void BM_locate_active_checks(benchmark::State& state) {
  const std::string& reply = large_reply();
  for (auto _ : state) {
    trv_json_range root, data, item;
    // Each tag is copied out as text into a fixed buffer whose size goes along with the call; 512
    // bytes is ample for keys of some 50 characters.
    char response[32], key[512], delay[32], lastlogsize[32], mtime[32];
    // The order matters: parsing fills root, which the next two calls read, and || stops at the
    // first failure so that a later call does not use an unset range.
    if (trv_json_parse_text(reply.c_str(), root) != SUCCEED ||
        trv_json_value_of(root, "response", response, sizeof(response)) != SUCCEED ||
        trv_json_enter_by_name(root, "data", data) != SUCCEED) {
      state.SkipWithError(trv_json_error());
      break;
    }
    uint64_t items = 0, total_delay = 0;
    // A null pointer asks for the first element; after that the previous element is passed to get
    // the next, until null marks the end.
    for (const char* p = trv_json_next_element(data, nullptr); p != nullptr; p = trv_json_next_element(data, p)) {
      // A tag that cannot be read ends the walk over the list, not the benchmark, and shows up as
      // a lower items counter.
      if (trv_json_enter(p, item) != SUCCEED || trv_json_value_of(item, "key", key, sizeof(key)) != SUCCEED ||
          trv_json_value_of(item, "delay", delay, sizeof(delay)) != SUCCEED ||
          trv_json_value_of(item, "lastlogsize", lastlogsize, sizeof(lastlogsize)) != SUCCEED ||
          trv_json_value_of(item, "mtime", mtime, sizeof(mtime)) != SUCCEED)
        break;
      // Values arrive as text, so the number is converted here; RapidJSON has already done this
      // while parsing.
      total_delay += std::strtoull(delay, nullptr, 10);
      ++items;
    }
    benchmark::DoNotOptimize(total_delay);
    state.counters["items"] = static_cast<double>(items);
  }
  // Bytes read over all iterations, from which the library derives a throughput that can be
  // compared across the pair.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_locate_active_checks)->Unit(benchmark::kMillisecond);

void BM_locate_active_checks_rapidjson(benchmark::State& state) {
  const std::string& reply = large_reply();
  for (auto _ : state) {
    rapidjson::Document document;
    // This form of Parse leaves its input untouched, which it must, as the reply is shared by all
    // iterations and by the other benchmark.
    document.Parse(reply.c_str(), reply.size());
    if (document.HasParseError() || !document.IsObject()) {
      state.SkipWithError("parse error");
      break;
    }
    auto response = document.FindMember("response");
    auto data = document.FindMember("data");
    if (response == document.MemberEnd() || data == document.MemberEnd() || !data->value.IsArray()) break;
    std::string key;
    uint64_t items = 0, total_delay = 0;
    for (const auto& item : data->value.GetArray()) {
      auto k = item.FindMember("key");
      auto d = item.FindMember("delay");
      auto l = item.FindMember("lastlogsize");
      auto m = item.FindMember("mtime");
      // FindMember returns MemberEnd for an absent name, and that must not be dereferenced, so all
      // four are checked before use.
      if (k == item.MemberEnd() || d == item.MemberEnd() || l == item.MemberEnd() || m == item.MemberEnd()) break;
      // Copies the key to match the copy into a buffer on the trv_json side; the string outlives
      // the inner loop, so its capacity is reused.
      key.assign(k->value.GetString(), k->value.GetStringLength());
      total_delay += d->value.GetUint64();
      // These two numbers are not used otherwise; passing their sum on keeps the compiler from
      // dropping the reads.
      benchmark::DoNotOptimize(l->value.GetUint64() + m->value.GetUint64());
      ++items;
    }
    benchmark::DoNotOptimize(total_delay);
    state.counters["items"] = static_cast<double>(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_locate_active_checks_rapidjson)->Unit(benchmark::kMillisecond);

}  // namespace
