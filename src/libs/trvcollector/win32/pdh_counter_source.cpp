// The Windows counter source: the Performance Data Helper library, called as it is.
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/counter_path.h"
#include "trv/counter_source.h"
#include "trv/win32/processor_count.h"
#include "trv/win32/wide_text.h"

namespace {

// The longest counter path the agent makes, in wide characters.
constexpr DWORD kPathChars = 2048;
// Room for one counter name in wide characters, terminator included. lookup_name_by_index returns
// the library's status when a name does not fit, and leaves its output alone.
constexpr DWORD kNameChars = 1024;

// The inverse of from_pdh: a reading that came out of read_raw can be stored and later handed back
// to calculate. The 64-bit timestamp is cast to unsigned before it is split, so a negative value
// is not sign-extended by the shift; 0x0000000100000002 gives a low half of 2 and a high half of
// 1.
PDH_RAW_COUNTER to_pdh(const raw_counter_value& raw) {
  PDH_RAW_COUNTER pdh{};
  pdh.CStatus = raw.status;
  pdh.TimeStamp.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(raw.timestamp) & 0xFFFFFFFFu);
  pdh.TimeStamp.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(raw.timestamp) >> 32);
  pdh.FirstValue = raw.first;
  pdh.SecondValue = raw.second;
  pdh.MultiCount = raw.multi_count;
  return pdh;
}

raw_counter_value from_pdh(const PDH_RAW_COUNTER& pdh) {
  raw_counter_value raw;
  raw.status = pdh.CStatus;
  // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  raw.timestamp = static_cast<int64_t>((static_cast<uint64_t>(pdh.TimeStamp.dwHighDateTime) << 32) |
                                       pdh.TimeStamp.dwLowDateTime);
  raw.first = pdh.FirstValue;
  raw.second = pdh.SecondValue;
  raw.multi_count = pdh.MultiCount;
  return raw;
}

// A path part that is absent arrives as a null pointer and becomes an empty string;
// make_counter_path turns an empty machine, instance or parent back into null.
std::string text_or_empty(const wchar_t* text) { return text != nullptr ? wide_to_utf8(text) : std::string(); }

// Wine's counter library is partial: its path parser is a stub that ends the process,
// its path maker adds an index to every instance, and its calculation reads the older
// reading even when there is none. It is known by
// the version export of its ntdll; paths are then split here, and a first reading
// is answered as the library answers a rate that lacks its second one.
bool partial_counter_library() {
  // Worked out on the first call and kept, since the answer cannot change while the process runs.
  static const bool partial = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // ntdll is loaded in every Windows process, so asking for the module handle is enough and
    // there is no reference to release.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return partial;
}

// A stateless adapter: handles cross the interface as integers with 0 for none, texts are UTF-8
// outside and wide inside, and library statuses are passed on as counter_status. With the partial
// library, the path methods and a first calculation are answered here instead.
class pdh_counter_source final : public counter_source {
 public:
  counter_status open_query(counter_query_handle& query) override {
    PDH_HQUERY handle = nullptr;
    const PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &handle);
    // The handle is 0 after a failure, whatever the library left in its own variable.
    query = status == ERROR_SUCCESS ? reinterpret_cast<counter_query_handle>(handle) : 0;
    return static_cast<counter_status>(status);
  }

  // Closing a query also closes the counters added to it, so their handles must not be used
  // afterwards.
  void close_query(counter_query_handle query) override { PdhCloseQuery(reinterpret_cast<PDH_HQUERY>(query)); }

  // The names in the path must be in the language of the system; add_english_counter takes the
  // English names on a system of any language.
  counter_status add_counter(counter_query_handle query, const std::string& path, counter_handle& counter) override {
    const std::wstring wide = utf8_to_wide(path.c_str());
    PDH_HCOUNTER handle = nullptr;
    const PDH_STATUS status = PdhAddCounterW(reinterpret_cast<PDH_HQUERY>(query), wide.c_str(), 0, &handle);
    counter = status == ERROR_SUCCESS ? reinterpret_cast<counter_handle>(handle) : 0;
    return static_cast<counter_status>(status);
  }

  counter_status add_english_counter(counter_query_handle query, const std::string& path,
                                     counter_handle& counter) override {
    const std::wstring wide = utf8_to_wide(path.c_str());
    PDH_HCOUNTER handle = nullptr;
    const PDH_STATUS status = PdhAddEnglishCounterW(reinterpret_cast<PDH_HQUERY>(query), wide.c_str(), 0, &handle);
    counter = status == ERROR_SUCCESS ? reinterpret_cast<counter_handle>(handle) : 0;
    return static_cast<counter_status>(status);
  }

  counter_status validate_path(const std::string& path) override {
    const std::wstring wide = utf8_to_wide(path.c_str());
    return static_cast<counter_status>(PdhValidatePathW(wide.c_str()));
  }

  counter_status remove_counter(counter_handle counter) override {
    return static_cast<counter_status>(PdhRemoveCounter(reinterpret_cast<PDH_HCOUNTER>(counter)));
  }

  // One call takes a new reading for the counters of the query; read_raw then fetches the latest
  // reading of a single counter.
  counter_status collect(counter_query_handle query) override {
    return static_cast<counter_status>(PdhCollectQueryData(reinterpret_cast<PDH_HQUERY>(query)));
  }

  counter_status read_raw(counter_handle counter, raw_counter_value& raw) override {
    // Zeroed first, because the record is copied to the caller even when the call fails; the
    // returned status tells whether the values count.
    PDH_RAW_COUNTER pdh{};
    DWORD type = 0;
    const PDH_STATUS status = PdhGetRawCounterValue(reinterpret_cast<PDH_HCOUNTER>(counter), &type, &pdh);
    raw = from_pdh(pdh);
    return static_cast<counter_status>(status);
  }

  // Gives two statuses: the returned one tells whether the calculation ran, value_status whether
  // the resulting value is valid. A caller needs to check both, since the early return below
  // reports its failure through the returned status and sets value_status to 0.
  counter_status calculate(counter_handle counter, const raw_counter_value& newest, const raw_counter_value* older,
                           double& value, counter_status& value_status) override {
    if (older == nullptr && partial_counter_library()) {
      value = 0;
      value_status = 0;
      return static_cast<counter_status>(PDH_CSTATUS_INVALID_DATA);
    }
    // The library expects the newest reading first and the older one second; swapped, a rate would
    // be taken over a negative interval.
    PDH_RAW_COUNTER first = to_pdh(newest);
    PDH_RAW_COUNTER second{};
    // The older record is filled only when there is one. Without it the library gets a null
    // pointer, not this zeroed record, which would count as a real reading of 0.
    if (older != nullptr) second = to_pdh(*older);
    PDH_FMT_COUNTERVALUE formatted{};
    const PDH_STATUS status =
        PdhCalculateCounterFromRawValue(reinterpret_cast<PDH_HCOUNTER>(counter), TRV_PDH_FMT_DOUBLE_NOCAP100, &first,
                                        older != nullptr ? &second : nullptr, &formatted);
    value_status = formatted.CStatus;
    // The value is a union, and the double member is the one to read because a double was asked
    // for in the format flags.
    value = formatted.doubleValue;
    return static_cast<counter_status>(status);
  }

  // Asks for the size in bytes without supplying a buffer, so PDH_MORE_DATA is the normal answer
  // for a well-formed path, not an error. The branch for the partial library returns the same
  // status.
  counter_status counter_path_size(const std::string& path, size_t& size) override {
    if (partial_counter_library()) {
      counter_path_elements elements;
      // An estimate: the record plus the whole path with a terminator. A path of 13 bytes adds 14
      // wide characters, which is 28 bytes on Windows.
      size = sizeof(PDH_COUNTER_PATH_ELEMENTS_W) + (path.size() + 1) * sizeof(wchar_t);
      return split_counter_path(path, elements) ? static_cast<counter_status>(PDH_MORE_DATA)
                                                : static_cast<counter_status>(PDH_INVALID_PATH);
    }
    const std::wstring wide = utf8_to_wide(path.c_str());
    DWORD bytes = 0;
    const PDH_STATUS status = PdhParseCounterPathW(wide.c_str(), nullptr, &bytes, 0);
    size = bytes;
    return static_cast<counter_status>(status);
  }

  // Calls the library twice: first with no buffer to learn the size, then with a buffer of that
  // size.
  counter_status parse_counter_path(const std::string& path, counter_path_elements& elements) override {
    if (partial_counter_library()) {
      return split_counter_path(path, elements) ? 0 : static_cast<counter_status>(PDH_INVALID_PATH);
    }
    const std::wstring wide = utf8_to_wide(path.c_str());
    DWORD bytes = 0;
    PDH_STATUS status = PdhParseCounterPathW(wide.c_str(), nullptr, &bytes, 0);
    if (status != ERROR_SUCCESS && status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
      return static_cast<counter_status>(status);
    }
    // Aligned storage for the record and the texts the library puts after it.
    std::vector<uint64_t> buffer((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    auto* parsed = reinterpret_cast<PDH_COUNTER_PATH_ELEMENTS_W*>(buffer.data());
    // Tells the library the real capacity, which rounding up made larger than it asked for: 30
    // bytes become 5 elements, or 40 bytes.
    bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    status = PdhParseCounterPathW(wide.c_str(), parsed, &bytes, 0);
    if (status != ERROR_SUCCESS) return static_cast<counter_status>(status);
    // The text pointers lead into the buffer, so the texts are copied before it goes out of scope.
    elements.machine = text_or_empty(parsed->szMachineName);
    elements.object = text_or_empty(parsed->szObjectName);
    elements.instance = text_or_empty(parsed->szInstanceName);
    elements.parent_instance = text_or_empty(parsed->szParentInstance);
    elements.instance_index = parsed->dwInstanceIndex;
    elements.counter = text_or_empty(parsed->szCounterName);
    return 0;
  }

  counter_status make_counter_path(const counter_path_elements& elements, std::string& path) override {
    // Wine's path maker writes an instance index of 0 as "#0", a path its own
    // counter table does not know.
    if (partial_counter_library()) {
      // A path needs an object and a counter; machine, instance and parent may be empty.
      if (elements.object.empty() || elements.counter.empty()) return static_cast<counter_status>(PDH_INVALID_ARGUMENT);
      path = join_counter_path(elements);
      return 0;
    }
    // These strings must live until the path is made, as the record below holds pointers into
    // them. They are not const because its fields point to writable text.
    std::wstring machine = utf8_to_wide(elements.machine.c_str());
    std::wstring object = utf8_to_wide(elements.object.c_str());
    std::wstring instance = utf8_to_wide(elements.instance.c_str());
    std::wstring parent = utf8_to_wide(elements.parent_instance.c_str());
    std::wstring counter = utf8_to_wide(elements.counter.c_str());
    PDH_COUNTER_PATH_ELEMENTS_W parts{};
    // Null leaves the machine out of the path. Instance and parent are treated alike, while object
    // and counter are passed even when empty, so that the library decides on them.
    parts.szMachineName = machine.empty() ? nullptr : machine.data();
    parts.szObjectName = object.data();
    parts.szInstanceName = instance.empty() ? nullptr : instance.data();
    parts.szParentInstance = parent.empty() ? nullptr : parent.data();
    parts.dwInstanceIndex = elements.instance_index;
    parts.szCounterName = counter.data();
    std::vector<wchar_t> buffer(kPathChars);
    DWORD size = kPathChars;
    const PDH_STATUS status = PdhMakeCounterPathW(&parts, buffer.data(), &size, 0);
    if (status != ERROR_SUCCESS) return static_cast<counter_status>(status);
    path = wide_to_utf8(buffer.data());
    return 0;
  }

  counter_status lookup_name_by_index(uint32_t index, std::string& name) override {
    std::vector<wchar_t> buffer(kNameChars);
    DWORD size = kNameChars;
    // The null machine name means the local computer. The name comes back in the system's
    // language, which suits add_counter rather than add_english_counter.
    const PDH_STATUS status = PdhLookupPerfNameByIndexW(nullptr, index, buffer.data(), &size);
    if (status != ERROR_SUCCESS) return static_cast<counter_status>(status);
    name = wide_to_utf8(buffer.data());
    return 0;
  }

  std::string error_text(counter_status status) override {
    wchar_t message[1024];
    // Searches the message table of the PDH module and not that of the system, so a code missing
    // there takes the fallback below. Inserts are ignored because no arguments are passed for
    // them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"PDH.DLL"), status, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        message, sizeof(message) / sizeof(message[0]), nullptr);
    if (length == 0) {
      return trv_format("[0x%08lX] unable to find message text [0x%08lX]", static_cast<unsigned long>(status),
                        GetLastError());
    }
    std::string text = wide_to_utf8(message);
    // One line: a break inside the message becomes a space.
    trv_rtrim(text, "\r\n ");
    // Carriage returns go first, so that a CR LF pair leaves one space and not two: "a\r\nb"
    // becomes "a\nb" and then "a b".
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return trv_format("[0x%08lX] ", static_cast<unsigned long>(status)) + text;
  }

  int processor_count() override { return logical_processor_count(); }
};

}  // namespace

counter_source& platform_counter_source() {
  // Created on the first call and shared from then on; the caller gets a reference and does not
  // own it.
  static pdh_counter_source source;
  return source;
}
