// The custom actions of the Windows Installer package (tarvos_msi_actions.dll).
//
// CollectAgentSettings (immediate) reads the install properties and hands them to
// ApplyAgentSettings (deferred, run with the installer's rights once the files are
// in place), which writes them into the configuration: the one the administrator
// already has, or else a copy of the installed sample. Before anything is replaced
// the agent itself reads the new configuration exactly as the service will; when
// it refuses it, its messages go to the installer's log and the installation fails
// and rolls back with the old configuration untouched. The pre-shared key goes to
// a file beside the configuration that only the system and administrators may
// read; it is never written to the log, and ForgetAgentSettings removes it from the
// properties once the deferred action holds it.
#include <windows.h>
// The installer headers need the Windows types above.
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent_settings.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/exec.h"
#include "trv/tls.h"
#include "trv/win32/wide_text.h"

namespace {

constexpr const char* kConfigName = "tarvos_agentd.conf";
constexpr const char* kSampleName = "tarvos_agentd.conf.sample";
constexpr const char* kPskName = "tarvos_agentd.psk";
constexpr const char* kAgentName = "tarvos_agentd.exe";
// Candidates are written beside their final names and renamed once accepted.
constexpr const char* kCandidateSuffix = ".new";
// The agent only reads its configuration: this bounds a run on a very slow machine.
constexpr int kCheckSeconds = 120;
// What the agent prints, after every check of its configuration passed, when it is
// run as the service would be but outside the service manager.
constexpr const char* kConfigAccepted = "use foreground option to run Tarvos agent as console application";
// The data of the deferred action is a property of the same name.
constexpr const wchar_t* kDeferredAction = L"ApplyAgentSettings";
// Full access for the local system account and administrators, nothing inherited.
constexpr const wchar_t* kKeyFileSecurity = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::string get_property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return "";
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return "";
  value.resize(size);
  return wide_to_utf8(value.c_str());
}

// One line in the installer's log (or an error box with a full user interface).
void report(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  PMSIHANDLE record = MsiCreateRecord(1);
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, utf8_to_wide(("Tarvos Agent: " + text).c_str()).c_str());
  MsiProcessMessage(install, kind, record);
}

UINT fail(MSIHANDLE install, const std::string& text) {
  report(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK), text);
  return ERROR_INSTALL_FAILURE;
}

bool file_exists(const std::string& path) {
  return GetFileAttributesW(utf8_to_wide(path.c_str()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool read_file(const std::string& path, std::string& text, std::string& error) {
  HANDLE file = CreateFileW(utf8_to_wide(path.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = trv_format("cannot open \"%s\": %s", path.c_str(), last_system_error_text().c_str());
    return false;
  }
  text.clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) && got > 0) text.append(buffer, got);
  if (!ok) error = trv_format("cannot read \"%s\": %s", path.c_str(), last_system_error_text().c_str());
  CloseHandle(file);
  return ok;
}

// Writes a new file (replacing one left by an interrupted run), with the given
// security descriptor or the folder's inherited one.
bool write_file(const std::string& path, const std::string& text, const wchar_t* sddl, std::string& error) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl != nullptr &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    error = trv_format("cannot make the security descriptor of \"%s\": %s", path.c_str(),
                       last_system_error_text().c_str());
    return false;
  }
  attributes.lpSecurityDescriptor = descriptor;
  HANDLE file = CreateFileW(utf8_to_wide(path.c_str()).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (descriptor != nullptr) LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    error = trv_format("cannot create \"%s\": %s", path.c_str(), last_system_error_text().c_str());
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(file);
  if (!ok) error = trv_format("cannot write \"%s\": %s", path.c_str(), last_system_error_text().c_str());
  CloseHandle(file);
  if (!ok) DeleteFileW(utf8_to_wide(path.c_str()).c_str());
  return ok;
}

bool replace_file(const std::string& from, const std::string& to, std::string& error) {
  if (MoveFileExW(utf8_to_wide(from.c_str()).c_str(), utf8_to_wide(to.c_str()).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  error = trv_format("cannot replace \"%s\": %s", to.c_str(), last_system_error_text().c_str());
  return false;
}

void remove_file(const std::string& path) { DeleteFileW(utf8_to_wide(path.c_str()).c_str()); }

std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    trv_rtrim(line, "\r");
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Runs the installed agent on the candidate configuration as the service would run
// it. True when the agent accepted it; every other line it printed is logged.
bool agent_accepts(MSIHANDLE install, const std::string& folder, const std::string& config) {
  const std::string command = trv_format("\"%s%s\" -c \"%s\"", folder.c_str(), kAgentName, config.c_str());
  std::string output;
  std::string error;
  if (run_command_with_timeout(command.c_str(), &output, error, kCheckSeconds) != SUCCEED) {
    report(install, INSTALLMESSAGE_INFO, trv_format("cannot run the agent to check the configuration: %s",
                                                    error.empty() ? "its output could not be read" : error.c_str()));
    return false;
  }
  bool accepted = false;
  for (const std::string& line : output_lines(output)) {
    if (line.size() >= strlen(kConfigAccepted) &&
        line.compare(line.size() - strlen(kConfigAccepted), std::string::npos, kConfigAccepted) == 0) {
      accepted = true;
    } else {
      report(install, INSTALLMESSAGE_INFO, line);
    }
  }
  return accepted;
}

// The configuration text with the given properties applied; false (reported) when a
// property cannot be used.
bool apply_properties(MSIHANDLE install, const std::vector<std::string>& fields, const std::string& psk_path,
                      std::string& text, std::string& psk) {
  for (size_t i = 1; i + 1 < fields.size(); i += 2) {
    const std::string& property = fields[i];
    const std::string& value = fields[i + 1];
    if (const std::string problem = setting_value_problem(value); !problem.empty()) {
      fail(install, trv_format("property %s cannot be used: %s", property.c_str(), problem.c_str()));
      return false;
    }
    if (property == PSK_VALUE_PROPERTY) {
      psk = value;
      text = set_config_parameter(text, PSK_FILE_PARAMETER, psk_path);
      continue;
    }
    const char* parameter = nullptr;
    for (const installer_setting& setting : installer_settings()) {
      if (property == setting.property) parameter = setting.parameter;
    }
    if (parameter == nullptr) {
      fail(install, trv_format("unknown property %s in the action data", property.c_str()));
      return false;
    }
    text = set_config_parameter(text, parameter, value);
    report(install, INSTALLMESSAGE_INFO, trv_format("setting %s from property %s", parameter, property.c_str()));
  }
  return true;
}

UINT apply_settings(MSIHANDLE install) {
  std::vector<std::string> fields;
  const bool decoded = decode_action_data(get_property(install, L"CustomActionData"), fields);
  // The data holds the key. Windows refuses this in a deferred action (and hides the
  // data of actions named in MsiHiddenProperties); Wine keeps the data as a property
  // and would write it to the log.
  MsiSetPropertyW(install, L"CustomActionData", L"");
  if (!decoded || fields.empty() || fields.size() % 2 != 1) {
    return fail(install, "the data of the configuration action is damaged");
  }
  std::string folder = fields[0];
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  const std::string config = folder + kConfigName;
  const std::string psk_path = folder + kPskName;
  const std::string config_candidate = config + kCandidateSuffix;
  const std::string psk_candidate = psk_path + kCandidateSuffix;

  // An upgrade keeps the administrator's configuration; a first install starts from the sample.
  const bool existing = file_exists(config);
  std::string text;
  std::string error;
  if (!read_file(existing ? config : folder + kSampleName, text, error)) return fail(install, error);
  report(install, INSTALLMESSAGE_INFO,
         existing ? trv_format("keeping the configuration \"%s\"", config.c_str())
                  : trv_format("creating the configuration \"%s\" from the sample", config.c_str()));

  std::string psk;
  if (!apply_properties(install, fields, psk_path, text, psk)) return ERROR_INSTALL_FAILURE;

  if (!write_file(config_candidate, text, nullptr, error)) return fail(install, error);
  report(install, INSTALLMESSAGE_INFO,
         trv_format("checking the new configuration \"%s\", which replaces \"%s\" once the agent accepts it",
                    config_candidate.c_str(), config.c_str()));
  bool accepted = agent_accepts(install, folder, config_candidate);
  if (accepted && !psk.empty()) {
    std::vector<unsigned char> key;
    accepted = write_file(psk_candidate, psk + "\r\n", kKeyFileSecurity, error) &&
               trv_tls_read_psk_file(psk_candidate.c_str(), &key, &error) == SUCCEED;
    SecureZeroMemory(key.data(), key.size());
    if (!accepted) report(install, INSTALLMESSAGE_INFO, error);
  }
  SecureZeroMemory(psk.data(), psk.size());
  if (!accepted) {
    remove_file(config_candidate);
    remove_file(psk_candidate);
    return fail(install, "the agent refused the configuration made from the installation properties; "
                         "the messages above say why");
  }

  if ((file_exists(psk_candidate) && !replace_file(psk_candidate, psk_path, error)) ||
      !replace_file(config_candidate, config, error)) {
    remove_file(config_candidate);
    remove_file(psk_candidate);
    return fail(install, error);
  }
  report(install, INSTALLMESSAGE_INFO, trv_format("configuration \"%s\" written", config.c_str()));
  return ERROR_SUCCESS;
}

}  // namespace

// Immediate: the install folder and every property that was given, for the deferred action.
extern "C" __declspec(dllexport) UINT __stdcall CollectAgentSettings(MSIHANDLE install) {
  std::vector<std::string> fields{get_property(install, L"INSTALLFOLDER")};
  std::vector<std::string> properties;
  for (const installer_setting& setting : installer_settings()) properties.push_back(setting.property);
  properties.push_back(PSK_VALUE_PROPERTY);
  for (const std::string& property : properties) {
    const std::string value = get_property(install, utf8_to_wide(property.c_str()).c_str());
    if (value.empty()) continue;  // left out: the configuration keeps its value
    fields.push_back(property);
    fields.push_back(value);
  }
  const std::string data = encode_action_data(fields);
  const UINT status = MsiSetPropertyW(install, kDeferredAction, utf8_to_wide(data.c_str()).c_str());
  return status == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// Immediate, once the deferred action has its data: the key leaves the properties.
extern "C" __declspec(dllexport) UINT __stdcall ForgetAgentSettings(MSIHANDLE install) {
  MsiSetPropertyW(install, kDeferredAction, L"");
  MsiSetPropertyW(install, utf8_to_wide(PSK_VALUE_PROPERTY).c_str(), L"");
  return ERROR_SUCCESS;
}

// Deferred: writes and checks the configuration (see the top of this file).
extern "C" __declspec(dllexport) UINT __stdcall ApplyAgentSettings(MSIHANDLE install) {
  return apply_settings(install);
}
