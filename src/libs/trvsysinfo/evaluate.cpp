// Evaluation of one item key: alias substitution, parsing, the policy checks,
// lookup, user parameter expansion and the handler call.
#include <cstring>
#include <string>

#include "registry.h"
#include "trv/common.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

// Characters a user parameter's argument may not carry into a command line
// unless UnsafeUserParameters is 1, in the order the refusal lists them.
constexpr char kSpecialCharacters[] = "\\'\"`*?[]{}~$!&;()<>|#@\n";

// Built once, on the first refusal, and shared afterwards; the initialization of a local static is
// thread-safe. The newline is written as 0x0a so that the message stays on one line.
const std::string& special_characters_list() {
  static const std::string list = [] {
    std::string text;
    for (const char* p = kSpecialCharacters; *p != '\0'; ++p) {
      if (!text.empty()) text += ", ";
      text += (*p == '\n') ? trv_format("0x%02x", static_cast<unsigned>(*p)) : std::string(1, *p);
    }
    return text;
  }();
  return list;
}

int fail_with(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return NOTSUPPORTED;
}

}  // namespace

// Copies the template in one pass from left to right. With the arguments "host" and "3", "ping -c
// $2 $1" becomes "ping -c 3 host". Inserted text is not scanned again, so a "$" inside an argument
// is not expanded. On failure the output string is left untouched.
int expand_command_template(const char* command, const item_request& request, std::string& expanded,
                            std::string& error) {
  std::string out;
  for (const char* p = command; *p != '\0'; ++p) {
    if (*p != '$') {
      out += *p;
      continue;
    }
    const char next = p[1];
    if (next == '\0') {  // a final "$" stays as it is
      out += '$';
      break;
    }
    if (next == '0') {
      // "$0" inserts the whole template as written, with its own references unexpanded.
      out += command;
    } else if (next >= '1' && next <= '9') {
      // One digit is read, so "$10" is the first argument followed by "0". A reference to an
      // argument that was not given expands to nothing.
      const char* value = request.param(next - '1');
      if (value != nullptr) {
        // The check covers argument values that the template refers to. Characters in the template
        // itself are not checked.
        if (trv_settings().unsafe_user_parameters != 1 &&
            std::string(value).find_first_of(kSpecialCharacters) != std::string::npos) {
          error = trv_format("Special characters \"%s\" are not allowed in the parameters.",
                             special_characters_list().c_str());
          return FAIL;
        }
        out += value;
      }
    } else if (next == '$') {
      out += '$';
    } else {
      // An unknown pair such as "$x" is kept as it stands.
      out += '$';
      out += next;
    }
    // Steps over the character after the "$"; the loop's own increment covers the "$".
    ++p;
  }
  expanded = std::move(out);
  return SUCCEED;
}

int evaluate_item(const char* key, unsigned flags, item_result& result) {
  result_init(result);
  // Measured before anything looks at the key: the bound is there for keys too long to parse.
  if (const size_t length = strnlen(key, TRV_ITEM_KEY_MAX_LEN + 1); length > TRV_ITEM_KEY_MAX_LEN) {
    return fail_with(result, trv_format("Item key is longer than %d bytes.", static_cast<int>(TRV_ITEM_KEY_MAX_LEN)));
  }
  if (flags & EVAL_WITH_ALIAS) key = alias_lookup(key);

  item_request request;
  if (split_item_key(key, request) != SUCCEED) return fail_with(result, "Invalid item key format.");

  // Tested on the parsed name after alias substitution, so an alias that leads to system.run is
  // held to the same rule. EVAL_LOCAL lifts it.
  if (trv_settings().enable_remote_commands != 1 && !(flags & EVAL_LOCAL) && request.key == "system.run") {
    return fail_with(result, "Remote commands are not enabled.");
  }

  const metric* row = find_metric(request.key);
  if (row == nullptr) return fail_with(result, "Unsupported item key.");

  if (!(row->flags & METRIC_HAS_PARAMS) && request.nparam() > 0) {
    return fail_with(result, "Item does not allow parameters.");
  }

  if (row->flags & METRIC_USER_PARAMETER) {
    const std::string& command_template = row->test_param.value_or(std::string());
    std::string command = command_template;
    // Without METRIC_HAS_PARAMS the template is used verbatim, and a "$1" in it stays as text.
    if (row->flags & METRIC_HAS_PARAMS) {
      std::string error;
      if (expand_command_template(command_template.c_str(), request, command, error) != SUCCEED) {
        return fail_with(result, std::move(error));
      }
    }
    // The handler expects the finished command as its one parameter. The item's own arguments can
    // be dropped only now, because the expansion above reads them.
    request.free_params();
    request.add_param(std::move(command));
  }

  // Handlers speak in SYSINFO codes; callers of this function get SUCCEED or NOTSUPPORTED.
  return row->handler(request, result) == SYSINFO_RET_OK ? SUCCEED : NOTSUPPORTED;
}
