// The newer event log functions: a channel opened by its path, a query for the
// events after a record id, each event rendered into eight values and its message
// formatted by its publisher. Their library is loaded on first use, so that the
// agent also starts on systems that do not have it.
#include <windows.h>
#include <winevt.h>

#include <cinttypes>
#include <mutex>
#include <vector>

#include "eventlog_sources.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/win32/wide_text.h"

namespace {

// Reads a Windows event channel one event at a time. open() must come first, since it stores the
// channel name used by queries and creates the render context used to read values. After that,
// first_record_id() runs a short query of its own, while query_after() sets up the query that
// repeated calls to next() walk through. Each event is rendered into one shared buffer, copied
// from there into the caller's record, and given its message text through the publisher's
// metadata. The function table is filled once per process and shared by all the sources.
constexpr const char* kLibrary = "wevtapi.dll";
constexpr DWORD kFirstRenderSize = 256;
// With this code and the two below, EvtFormatMessage has still written text, with some inserts
// left unresolved, so expand_message6() keeps the message instead of dropping it.
constexpr DWORD kUnresolvedValueInsert = 15029;
constexpr DWORD kUnresolvedParameterInsert = 15030;
constexpr DWORD kMaximumInsertsReached = 15031;
constexpr DWORD kChannelNotFound = 15007;

// The eight values every event is rendered into, in this order.
const wchar_t* const kRenderPaths[] = {
    L"/Event/System/Provider/@Name",      L"/Event/System/Provider/@EventSourceName",
    L"/Event/System/EventRecordID",       L"/Event/System/EventID",
    L"/Event/System/Level",               L"/Event/System/Keywords",
    L"/Event/System/TimeCreated/@SystemTime", L"/Event/EventData/Data"};
// Indexes into the rendered values. The order must match kRenderPaths entry by entry, and kCount,
// which comes out as 8, is passed as the number of paths, so a new value needs a path and an
// enumerator at the same position.
enum render_value { kProvider, kSourceName, kRecordId, kEventId, kLevel, kKeywords, kTimeCreated, kEventData, kCount };

// The pointers may be called when `loaded` is true. After a failed lookup some of them can be set
// while the rest are still null.
struct evt_functions {
  EVT_HANDLE(WINAPI* open_log)(EVT_HANDLE, LPCWSTR, DWORD) = nullptr;
  BOOL(WINAPI* get_log_info)(EVT_HANDLE, EVT_LOG_PROPERTY_ID, DWORD, PEVT_VARIANT, PDWORD) = nullptr;
  EVT_HANDLE(WINAPI* create_render_context)(DWORD, LPCWSTR*, DWORD) = nullptr;
  EVT_HANDLE(WINAPI* query)(EVT_HANDLE, LPCWSTR, LPCWSTR, DWORD) = nullptr;
  BOOL(WINAPI* next)(EVT_HANDLE, DWORD, EVT_HANDLE*, DWORD, DWORD, PDWORD) = nullptr;
  BOOL(WINAPI* render)(EVT_HANDLE, EVT_HANDLE, DWORD, DWORD, PVOID, PDWORD, PDWORD) = nullptr;
  BOOL(WINAPI* close)(EVT_HANDLE) = nullptr;
  EVT_HANDLE(WINAPI* open_publisher_metadata)(EVT_HANDLE, LPCWSTR, LPCWSTR, LCID, DWORD) = nullptr;
  BOOL(WINAPI* format_message)(EVT_HANDLE, EVT_HANDLE, DWORD, DWORD, PEVT_VARIANT, DWORD, DWORD, LPWSTR,
                               PDWORD) = nullptr;
  bool loaded = false;
};

// Stores the address in `function` and reports whether it was found. The result lets functions()
// chain the lookups with &&, so the first missing name ends the chain.
template <typename F>
bool resolve(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (function == nullptr) write_log(LEVEL_DEBUG, "function %s was not found in %s", name, kLibrary);
  return function != nullptr;
}

// The functions, looked up once for the process; the library stays loaded.
const evt_functions& functions() {
  static evt_functions f;
  static std::once_flag once;
  // Runs once even when several threads arrive together. A failed load returns normally, which
  // counts as done, so it is not tried again and `loaded` stays false until the process ends.
  std::call_once(once, [] {
    HMODULE module = LoadLibraryW(L"wevtapi.dll");
    if (module == nullptr) {
      write_log(LEVEL_DEBUG, "cannot load %s: %s", kLibrary, last_system_error_text().c_str());
      return;
    }
    f.loaded = resolve(module, "EvtOpenLog", f.open_log) && resolve(module, "EvtGetLogInfo", f.get_log_info) &&
               resolve(module, "EvtCreateRenderContext", f.create_render_context) &&
               resolve(module, "EvtQuery", f.query) && resolve(module, "EvtNext", f.next) &&
               resolve(module, "EvtRender", f.render) && resolve(module, "EvtClose", f.close) &&
               resolve(module, "EvtOpenPublisherMetadata", f.open_publisher_metadata) &&
               resolve(module, "EvtFormatMessage", f.format_message);
  });
  return f;
}

std::string last_error() { return last_system_error_text(); }

class newer_source : public eventlog6_source {
 public:
  explicit newer_source(const evt_functions& f) : f_(f) {}
  ~newer_source() override { close(); }

  // Gets the record count through a log handle that is closed again at once; the later queries go
  // by the channel name, not by this handle. `count` is set before the render context is created,
  // so it can be filled in even when the result is FAIL.
  int open(const std::string& name, uint64_t& count) override {
    name_ = name;
    wide_name_ = utf8_to_wide(name.c_str());
    EVT_HANDLE log = f_.open_log(nullptr, wide_name_.c_str(), EvtOpenChannelPath);
    if (log == nullptr) {
      write_log(LEVEL_WARNING, "cannot open eventlog '%s':%s", name.c_str(), last_error().c_str());
      return FAIL;
    }
    EVT_VARIANT info{};
    DWORD used = 0;
    const BOOL ok = f_.get_log_info(log, EvtLogNumberOfLogRecords, sizeof(info), &info, &used);
    // The error text is taken before the log handle is closed, because closing may replace the
    // thread's last error.
    if (!ok) write_log(LEVEL_WARNING, "EvtGetLogInfo failed:%s", last_error().c_str());
    f_.close(log);
    if (!ok) return FAIL;
    count = info.Type == EvtVarTypeNull ? 0 : info.UInt64Val;

    context_ = f_.create_render_context(kCount, const_cast<LPCWSTR*>(kRenderPaths), EvtRenderContextValues);
    if (context_ == nullptr) {
      write_log(LEVEL_WARNING, "EvtCreateRenderContext failed:%s", last_error().c_str());
      return FAIL;
    }
    return SUCCEED;
  }

  // Takes the first event of an unfiltered query, which the event log returns oldest first. An
  // empty channel is no failure: the result is SUCCEED with `found` false and `record_id`
  // untouched. The query handle is local, so the position of query_ does not move.
  int first_record_id(bool& found, uint64_t& record_id) override {
    EVT_HANDLE all = make_query(nullptr);
    if (all == nullptr) return FAIL;
    EVT_HANDLE event = nullptr;
    DWORD returned = 0;
    found = f_.next(all, 1, &event, INFINITE, 0, &returned) && returned == 1;
    int ret = SUCCEED;
    if (!found) {
      write_log(LEVEL_DEBUG, "first EvtNext failed:%s", last_error().c_str());
    } else if (render(event, "EvtRender failed:%s") != SUCCEED) {
      ret = FAIL;
    } else {
      record_id = values()[kRecordId].UInt64Val;
    }
    if (event != nullptr) f_.close(event);
    f_.close(all);
    return ret;
  }

  // The comparison is strict: for record id 41 the filter is Event/System[EventRecordID>41], and
  // the first event that next() can return is 42 or a later one.
  int query_after(uint64_t record_id) override {
    const std::wstring filter = utf8_to_wide(trv_format("Event/System[EventRecordID>%" PRIu64 "]", record_id).c_str());
    query_ = make_query(filter.c_str());
    return query_ != nullptr ? SUCCEED : FAIL;
  }

  // Reads one event from the query made by query_after(). `none_left` is set to true at the end
  // but is not reset here, so the caller has to start with false. When it is set, the result is
  // SUCCEED and the record is left as it was. `expected_id` serves the log lines and stands in for
  // a record id that was rendered as null.
  int next(event6_record& record, bool& none_left, uint64_t expected_id) override {
    write_log(LEVEL_DEBUG, "In %s() EventRecordID:%" PRIu64, "trv_get_eventlog_message6", expected_id);
    if (query_ == nullptr) {
      write_log(LEVEL_DEBUG, "%s() no EvtQuery handle", "trv_get_eventlog_message6");
      return FAIL;
    }
    EVT_HANDLE event = nullptr;
    DWORD returned = 0;
    if (!f_.next(query_, 1, &event, INFINITE, 0, &returned)) {
      // The code is saved first, because it decides between the normal end of the query and a real
      // failure, and the calls made for logging could change it.
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_ITEMS) {
        none_left = true;
        return SUCCEED;
      }
      write_log(LEVEL_WARNING, "EvtNext failed: %s, EventRecordID:%" PRIu64, system_error_text(code).c_str(),
                expected_id);
      return FAIL;
    }
    if (returned != 1 || event == nullptr) {
      none_left = true;
      return SUCCEED;
    }
    if (render(event, "EvtRender failed: %s") != SUCCEED) {
      f_.close(event);
      return FAIL;
    }
    // These values and the strings they point to live in buffer_, and the next render() overwrites
    // them, so what the record keeps is copied out here.
    const EVT_VARIANT* v = values();
    record.provider = text_of(v[kProvider]);
    // An event without this attribute leaves record.source as the caller passed it in.
    if (v[kSourceName].Type == EvtVarTypeString) record.source = text_of(v[kSourceName]);
    record.record_id = v[kRecordId].Type == EvtVarTypeNull ? expected_id : v[kRecordId].UInt64Val;
    record.event_id = v[kEventId].UInt16Val;
    record.level = v[kLevel].ByteVal;
    record.keywords = v[kKeywords].Type == EvtVarTypeNull ? 0 : v[kKeywords].UInt64Val;
    // The time stays in FILETIME units, 100 ns ticks since 1601. A value of another type gives 0.
    record.time_created = v[kTimeCreated].Type == EvtVarTypeFileTime ? v[kTimeCreated].FileTimeVal : 0;
    fill_event_data(v[kEventData], record);
    // Formatting needs the event handle, so the event is closed after this step.
    record.message = expand_message6(record.provider, event);
    f_.close(event);
    return SUCCEED;
  }

  // Clearing the handles makes a second call harmless, which matters because the destructor calls
  // this again after an explicit close(). A source needs open() again before it can render.
  void close() override {
    if (query_ != nullptr) f_.close(query_);
    if (context_ != nullptr) f_.close(context_);
    query_ = nullptr;
    context_ = nullptr;
  }

 private:
  static std::string text_of(const EVT_VARIANT& v) {
    return v.Type == EvtVarTypeString && v.StringVal != nullptr ? wide_to_utf8(v.StringVal) : std::string();
  }

  // Several Data elements are rendered as a string array and a single one as a plain string, hence
  // the two kinds. With any other type the record's data fields are not touched.
  static void fill_event_data(const EVT_VARIANT& v, event6_record& record) {
    if (v.Type == (EvtVarTypeString | EVT_VARIANT_TYPE_ARRAY)) {
      record.data = event6_record::data_kind::list;
      // A null entry becomes an empty string, so later entries keep their positions: three
      // elements with a null second one give a list of three.
      for (DWORD i = 0; i < v.Count && v.StringArr != nullptr; i++)
        record.data_list.push_back(v.StringArr[i] != nullptr ? wide_to_utf8(v.StringArr[i]) : std::string());
    } else if (v.Type == EvtVarTypeString) {
      record.data = event6_record::data_kind::text;
      record.data_text = text_of(v);
    }
  }

  // A null filter selects every event of the channel. The caller owns the returned handle and must
  // close it.
  EVT_HANDLE make_query(const wchar_t* filter) {
    EVT_HANDLE query = f_.query(nullptr, wide_name_.c_str(), filter, EvtQueryChannelPath);
    if (query == nullptr) {
      const DWORD code = GetLastError();
      write_log(LEVEL_WARNING, code == kChannelNotFound ? "EvtQuery channel missed:%s" : "EvtQuery failed:%s",
                system_error_text(code).c_str());
    }
    return query;
  }

  // Renders an event into the buffer, grown once to the size asked for.
  int render(EVT_HANDLE event, const char* failure) {
    if (buffer_.size() < kFirstRenderSize) buffer_.resize(kFirstRenderSize);
    DWORD used = 0;
    DWORD count = 0;
    BOOL ok = f_.render(context_, event, EvtRenderEventValues, static_cast<DWORD>(buffer_.size()), buffer_.data(),
                        &used, &count);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      buffer_.resize(used);
      ok = f_.render(context_, event, EvtRenderEventValues, static_cast<DWORD>(buffer_.size()), buffer_.data(),
                     &used, &count);
    }
    // Fewer than eight values counts as a failure, because the callers index up to kEventData
    // without checking the count.
    if (!ok || count < kCount) {
      write_log(LEVEL_WARNING, failure, last_error().c_str());
      return FAIL;
    }
    return SUCCEED;
  }

  // Valid after a successful render() and until the next one, which may move the buffer as well as
  // overwrite it.
  const EVT_VARIANT* values() const { return reinterpret_cast<const EVT_VARIANT*>(buffer_.data()); }

  // Returns nothing when the publisher cannot be opened or the text cannot be formatted; next()
  // still succeeds then, with a record that has no message.
  std::optional<std::string> expand_message6(const std::string& provider, EVT_HANDLE event) {
    write_log(LEVEL_DEBUG, "In %s()", "expand_message6");
    EVT_HANDLE publisher = f_.open_publisher_metadata(nullptr, utf8_to_wide(provider.c_str()).c_str(), nullptr, 0, 0);
    if (publisher == nullptr) {
      write_log(LEVEL_DEBUG, "provider '%s' could not be opened: %s", provider.c_str(), last_error().c_str());
      return std::nullopt;
    }
    std::optional<std::string> message;
    DWORD used = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // which is how the needed size in characters arrives in `used`.
    if (!f_.format_message(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && used > 0) {
      // One character more than asked for leaves room for a terminator of our own: with 120
      // characters needed, the vector holds 121 and text[120] is set to NUL below.
      std::vector<wchar_t> text(used + 1, L'\0');
      DWORD size = used;
      const BOOL ok = f_.format_message(publisher, event, 0, 0, nullptr, EvtFormatMessageEvent, size, text.data(),
                                        &used);
      const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
      if (ok || code == kUnresolvedValueInsert || code == kUnresolvedParameterInsert ||
          code == kMaximumInsertsReached) {
        text[size] = L'\0';
        message = wide_to_utf8(text.data());
      } else {
        write_log(LEVEL_DEBUG, "%s() cannot format message: %s", "expand_message6", system_error_text(code).c_str());
      }
    } else {
      write_log(LEVEL_DEBUG, "%s() cannot format message: %s", "expand_message6", last_error().c_str());
    }
    f_.close(publisher);
    return message;
  }

  // Refers to the static table in functions(), which outlives the source.
  const evt_functions& f_;
  std::string name_;
  std::wstring wide_name_;
  EVT_HANDLE context_ = nullptr;
  EVT_HANDLE query_ = nullptr;
  std::vector<BYTE> buffer_;
};

}  // namespace

// A null result tells the caller that the library or one of its functions is not available.
std::unique_ptr<eventlog6_source> make_eventlog6_source() {
  const evt_functions& f = functions();
  if (!f.loaded) return nullptr;
  return std::make_unique<newer_source>(f);
}
