// The settings a Windows Installer package takes as properties and writes into the
// agent's configuration. Text work only: the installer glue lives in win32/.
#pragma once

#include <string>
#include <vector>

// One installer property and the configuration parameter it sets.
struct installer_setting {
  const char* property;   // upper case, as given on the msiexec command line
  const char* parameter;  // the agent's parameter name
};

// The properties written into the configuration, in the order they are applied.
// The pre-shared key is not among them: it goes into a file of its own (below).
const std::vector<installer_setting>& installer_settings();

// The property holding the pre-shared key (hexadecimal digits) and the parameter
// that names the file it is written to.
constexpr const char* PSK_VALUE_PROPERTY = "TLSPSKVALUE";
constexpr const char* PSK_FILE_PARAMETER = "TLSPSKFile";

// A property value given to the installer, by parameter name.
struct setting_value {
  std::string parameter;
  std::string value;
};

// Whether a value can stand on one configuration line; "" when it can, else the reason.
std::string setting_value_problem(const std::string& value);

// The configuration text with `parameter` set to `value`: every active line of the
// parameter gets the new value; without one, the line is put after the sample's
// commented default ("# Name=..."), or at the end. Line ends follow the text's own.
std::string set_config_parameter(const std::string& text, const std::string& parameter, const std::string& value);

// The data handed from the immediate to the deferred action: a list of texts, each
// as its length in decimal digits, ":" and the text, so that no value needs quoting.
std::string encode_action_data(const std::vector<std::string>& fields);
// false when the data is not such a list.
bool decode_action_data(const std::string& data, std::vector<std::string>& fields);
