// WMI queries over COM. Each query builds and releases its own locator, connection
// and enumerator, so nothing is shared between threads; COM itself is initialised
// once per thread in the multithreaded apartment and stays so for the thread's life.
#include "wmi.h"

#include <wbemidl.h>

#include <string>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/stop_request.h"
#include "trv/win32/wide_text.h"

namespace {

// Set only once both COM and its security are ready, so a true flag means this thread owes one
// CoUninitialize.
thread_local bool t_com_initialised = false;

// Releases a COM interface when it goes out of scope.
template <typename T>
struct com_ref {
  T* p = nullptr;
  ~com_ref() {
    if (p != nullptr) p->Release();
  }
};

// Frees a BSTR when it goes out of scope.
struct bstr {
  // COM's automation calls expect a BSTR, which carries its length in front of the text, so a
  // plain wide string cannot be passed instead.
  explicit bstr(const std::wstring& text) : value(SysAllocString(text.c_str())) {}
  ~bstr() { SysFreeString(value); }
  BSTR value;
};

int fail_item(item_result& result, const char* message) {
  set_result_message(result, message);
  return SYSINFO_RET_FAIL;
}

}  // namespace

// Has to succeed on the calling thread before query_wmi_value is used there. After a failure the
// flag stays false, and the next call tries again.
int init_com_for_thread() {
  if (t_com_initialised) return SUCCEED;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    write_log(LEVEL_DEBUG, "cannot initialized COM library");
    return FAIL;
  }
  const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Security is set once for the whole process. The second thread to come here gets
  // RPC_E_TOO_LATE, which means that the settings already stand, and goes on.
  if (FAILED(security) && security != RPC_E_TOO_LATE) {
    write_log(LEVEL_DEBUG, "cannot set default security levels for COM library");
    // Balances the CoInitializeEx that succeeded above, since release_item_services_for_thread
    // does nothing while the flag is false.
    CoUninitialize();
    return FAIL;
  }
  t_com_initialised = true;
  return SUCCEED;
}

// Must run on the thread that initialised COM, as the flag is per thread, and only after its COM
// objects are released. Clearing the flag lets the thread initialise again later.
void release_item_services_for_thread() {
  if (!t_com_initialised) return;
  CoUninitialize();
  t_com_initialised = false;
}

// Stores the first property of the first object in value. The caller initialises value beforehand
// and clears it afterwards, whatever is returned. The local wrappers are destroyed in reverse
// order, so the enumerator is released before the connection and the connection before the
// locator.
int query_wmi_value(const char* wmi_namespace, const char* query, VARIANT& value) {
  com_ref<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator.p)))) {
    write_log(LEVEL_DEBUG, "cannot obtain WMI locator service");
    return FAIL;
  }
  com_ref<IWbemServices> services;
  const bstr resource(utf8_to_wide(wmi_namespace));
  // Null user and password mean that the connection is made as the account the thread runs under.
  if (FAILED(locator.p->ConnectServer(resource.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p))) {
    write_log(LEVEL_DEBUG, "cannot obtain %s WMI service", wmi_namespace);
    return FAIL;
  }
  // WMI acts on behalf of its caller, so the proxy has to allow impersonation before a query is
  // sent through it.
  if (FAILED(CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    write_log(LEVEL_DEBUG, "cannot set IWbemServices proxy");
    return FAIL;
  }
  com_ref<IEnumWbemClassObject> enumerator;
  const bstr language(L"WQL");
  const bstr wql(utf8_to_wide(query));
  // With these flags the call returns before the results are ready, so an error in the query may
  // show up only when Next is called below.
  if (FAILED(services.p->ExecQuery(language.value, wql.value, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, &enumerator.p))) {
    write_log(LEVEL_DEBUG, "failed to execute WMI query %s", query);
    return FAIL;
  }

  bool found = false;
  bool first = true;
  for (;;) {
    // Declared inside the loop so that each object is released, and the pointer is null again,
    // before the next one is fetched.
    com_ref<IWbemClassObject> object;
    ULONG returned = 0;
    // The provider may take without limit to deliver the next object: waited for in
    // slices, so that a stopping agent is not held by a hung provider.
    const HRESULT next = enumerator.p->Next(TRV_STOP_CHECK_MS, 1, &object.p, &returned);
    if (next == WBEM_S_TIMEDOUT) {
      if (!trv_stop_requested()) continue;
      write_log(LEVEL_DEBUG, "WMI query %s given up: the agent is stopping", query);
      // Leaves the loop but keeps found: if the first object was already read, its value is still
      // returned as a success.
      break;
    }
    // Both the end of the results and an error end the loop here. An error after the first object
    // does not undo a value already found.
    if (FAILED(next) || returned == 0) break;
    // Only the first object counts; the rest are read and dropped.
    if (!first) continue;
    // Cleared before the object is examined, so when its property cannot be read, the second
    // object does not take its place.
    first = false;
    // Leaves out system properties such as __CLASS, which could otherwise be taken for the first
    // one.
    if (FAILED(object.p->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) {
      write_log(LEVEL_DEBUG, "cannot start WMI query result enumeration");
      continue;
    }
    const HRESULT property = object.p->Next(0, nullptr, &value, nullptr, nullptr);
    if (FAILED(property)) {
      write_log(LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_BSTR", static_cast<int>(V_VT(&value)));
    }
    // WBEM_S_NO_MORE_DATA is a success code, so it is excluded by name; otherwise an object
    // without properties would count as found.
    found = property != WBEM_S_NO_MORE_DATA && SUCCEEDED(property);
    object.p->EndEnumeration();
  }
  return found ? SUCCEED : FAIL;
}

// Returns none when COM, the query or the conversion fails, and an empty text when the converted
// string is null.
std::optional<std::string> query_wmi_text(const char* query) {
  if (init_com_for_thread() != SUCCEED) {
    write_log(LEVEL_DEBUG, "cannot initialize COM library for querying WMI");
    return std::nullopt;
  }
  VARIANT value;
  VariantInit(&value);
  std::optional<std::string> text;
  if (query_wmi_value("root\\cimv2", query, value) != SUCCEED) {
    write_log(LEVEL_DEBUG, "cannot get WMI result");
  } else if (FAILED(VariantChangeType(&value, &value, VARIANT_ALPHABOOL, VT_BSTR))) {
    write_log(LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_BSTR", static_cast<int>(V_VT(&value)));
  } else {
    text = wide_to_utf8(V_BSTR(&value) != nullptr ? V_BSTR(&value) : L"");
  }
  // Frees the string inside the variant, which is possible only now that text holds its own UTF-8
  // copy.
  VariantClear(&value);
  return text;
}

// Unlike query_wmi_text, keeps the kind of the value: whole numbers, fractions and text are each
// stored as such in the result.
int wmi_get(const item_request& request, item_result& result) {
  if (request.nparam() != 2) return fail_item(result, "Invalid number of parameters.");
  if (init_com_for_thread() != SUCCEED) return fail_item(result, "Cannot initialize COM library.");

  VARIANT value;
  VariantInit(&value);
  if (query_wmi_value(request.param(0), request.param(1), value) != SUCCEED) {
    write_log(LEVEL_DEBUG, "cannot get WMI result");
    VariantClear(&value);
    return fail_item(result, "Cannot obtain WMI information.");
  }

  // Remembered before the conversions, which change the variant in place, so that the log messages
  // name the type WMI gave.
  const int type = V_VT(&value);
  bool converted = false;
  // Tested first because the array flag is combined with the element type: an array of VT_I4 is
  // not equal to VT_I4 and would fall through to the text conversion.
  if ((type & VT_ARRAY) != 0) {
    write_log(LEVEL_DEBUG, "cannot convert WMI array result");
  } else if (type == VT_EMPTY || type == VT_NULL) {
    // No value to give.
  } else if (type == VT_I2 || type == VT_I4 || type == VT_I1 || type == VT_UI1 || type == VT_UI2 || type == VT_UI4 ||
             type == VT_I8 || type == VT_UI8 || type == VT_INT || type == VT_UINT) {
    if (FAILED(VariantChangeType(&value, &value, 0, VT_I8))) {
      write_log(LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_I8", type);
    } else {
      // The signed value is stored as unsigned, so -1 becomes 18446744073709551615.
      set_result_uint64(result, static_cast<uint64_t>(V_I8(&value)));
      converted = true;
    }
  } else if (type == VT_R4 || type == VT_R8) {
    if (FAILED(VariantChangeType(&value, &value, 0, VT_R8))) {
      write_log(LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_R8", type);
    } else {
      set_result_double(result, V_R8(&value));
      converted = true;
    }
  } else if (FAILED(VariantChangeType(&value, &value, VARIANT_ALPHABOOL, VT_BSTR))) {
    write_log(LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_BSTR", type);
  } else {
    // Booleans arrive here as words, since VARIANT_ALPHABOOL gives "True" instead of "-1". WMI
    // hands over its 64-bit integers as strings, so they are stored as text too.
    set_result_text(result, wide_to_utf8(V_BSTR(&value) != nullptr ? V_BSTR(&value) : L""));
    converted = true;
  }
  VariantClear(&value);
  // An array, an empty or null value and a failed conversion all leave converted false and share
  // one message; the log tells an array or a failed conversion apart.
  return converted ? SYSINFO_RET_OK : fail_item(result, "Cannot obtain WMI information.");
}
