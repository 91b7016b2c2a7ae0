// The item list of one server: the "active checks" request and its reply.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "active_context.h"
#include "persistent_queue.h"
#include "server_connection.h"
#include "trv/comms.h"
#include "trv/conf.h"
#include "trv/encoding.h"
#include "trv/json.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

constexpr size_t kHostMetadataMaxChars = 255;

// The value of HostMetadataItem as it may be sent, or false with a warning.
bool host_metadata_from_item(const std::string& item_key, std::string& metadata) {
  item_result result;
  const std::string* text = nullptr;
  if (evaluate_item(item_key.c_str(), EVAL_LOCAL | EVAL_WITH_ALIAS, result) == SUCCEED) {
    text = result_as_string(result);
  }
  if (text == nullptr) {
    write_log(LEVEL_WARNING,
              "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" configuration parameter",
              item_key.c_str());
    return false;
  }
  if (trv_utf8_valid(text->c_str()) != SUCCEED) {
    write_log(LEVEL_WARNING,
              "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" configuration parameter:"
              " returned value is not an UTF-8 string",
              item_key.c_str());
    return false;
  }
  metadata = *text;
  if (trv_utf8_char_count(metadata.c_str()) > kHostMetadataMaxChars) {
    write_log(LEVEL_WARNING,
              "the returned value of \"%s\" item specified by \"HostMetadataItem\" configuration parameter is too "
              "long, using first %d characters",
              item_key.c_str(), static_cast<int>(kHostMetadataMaxChars));
    metadata.resize(trv_utf8_prefix_bytes(metadata.c_str(), kHostMetadataMaxChars));
  }
  return true;
}

// A tag of a list element as text; a missing tag or a value that does not fit
// counts as missing, and so does an empty one unless `may_be_empty`.
bool read_tag(const trv_json_range& element, const char* tag, char* buf, bool may_be_empty) {
  if (trv_json_value_of(element, tag, buf, TRV_TAG_VALUE_SIZE) != SUCCEED) return false;
  return may_be_empty || buf[0] != '\0';
}

void tag_warning(const char* tag) { write_log(LEVEL_WARNING, "cannot retrieve value of tag \"%s\"", tag); }

// The same for a tag the element cannot do without: a warning names it when missing.
bool required_tag(const trv_json_range& element, const char* tag, char* buf, bool may_be_empty) {
  if (read_tag(element, tag, buf, may_be_empty)) return true;
  tag_warning(tag);
  return false;
}

// The leading decimal integer of a text, 0 when it has none (numbers beyond the
// range of an int are held at its ends).
int leading_int(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

// Nothing but JSON's blanks (space, tab, carriage return, line feed), or nothing at all.
bool is_blank_reply(const char* text) {
  if (text == nullptr) return true;
  return text[std::strspn(text, " \t\r\n")] == '\0';
}

int parse_error(const char* reason = nullptr) {
  write_log(LEVEL_ERROR, "cannot parse list of active checks: %s", reason != nullptr ? reason : trv_json_error());
  return FAIL;
}

// Calls `apply` with every element of the array `list` (the member `list_name`);
// FAIL at an element that is not an object, keeping what was applied before it.
template <typename Apply>
int for_each_object(const trv_json_range& list, const char* list_name, Apply apply) {
  for (const char* p = trv_json_next_element(list, nullptr); p != nullptr; p = trv_json_next_element(list, p)) {
    if (trv_json_kind(p) != TRV_JSON_OBJECT) {
      return parse_error(trv_format("an element of \"%s\" is not an object", list_name).c_str());
    }
    trv_json_range element;
    if (trv_json_enter(p, element) != SUCCEED) return parse_error();
    apply(element);
  }
  return SUCCEED;
}

// One element of "data": an item to add or update. Its key_orig goes to `received`.
void apply_item(active_check_context& context, const trv_json_range& element, std::vector<std::string>& received) {
  char key[TRV_TAG_VALUE_SIZE], key_orig[TRV_TAG_VALUE_SIZE], value[TRV_TAG_VALUE_SIZE];
  if (!required_tag(element, "key", key, false)) return;
  if (!read_tag(element, "key_orig", key_orig, false)) trv_strlcpy(key_orig, key, sizeof(key_orig));

  if (!required_tag(element, "delay", value, false)) return;
  const int refresh = leading_int(value);

  uint64_t lastlogsize = 0;
  // Only an unsigned decimal number that fits 64 bits is a position.
  if (!read_tag(element, "lastlogsize", value, false) ||
      text_to_uint64_suffixed(value, nullptr, &lastlogsize) != SUCCEED) {
    tag_warning("lastlogsize");
    return;
  }

  // A missing mtime is reported but does not cost the item.
  int mtime = required_tag(element, "mtime", value, false) ? leading_int(value) : 0;

  // After a restart the position of the last line stored wins over the server's,
  // which only knows the lines delivered.
  saved_log_position stored;
  if (context.items.find(key_orig) == nullptr &&
      stored_log_position(context.buffer, key_orig, stored) == SUCCEED) {
    lastlogsize = stored.lastlogsize;
    mtime = stored.mtime;
  }

  add_check(context.items, alias_lookup(key), key_orig, refresh, lastlogsize, mtime);
  received.emplace_back(key_orig);
}

// One element of "regexp": a global regular expression record.
void apply_regexp(active_check_context& context, const trv_json_range& element) {
  char name[TRV_TAG_VALUE_SIZE], expression[TRV_TAG_VALUE_SIZE], value[TRV_TAG_VALUE_SIZE];
  if (!required_tag(element, "name", name, true)) return;
  if (!required_tag(element, "expression", expression, false)) return;
  if (!required_tag(element, "expression_type", value, false)) return;
  const int expression_type = leading_int(value);
  if (!required_tag(element, "exp_delimiter", value, true)) return;
  const char delimiter = value[0];
  if (!required_tag(element, "case_sensitive", value, false)) return;
  regexp_list_add(context.regexps, name, expression, expression_type, delimiter, leading_int(value));
}

}  // namespace

void build_list_request(trv_json_doc& doc) {
  const agent_settings& settings = trv_settings();
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_put_string(doc, "request", "active checks", TRV_JSON_STRING);
  trv_json_put_string(doc, "host", settings.hostname.value_or("").c_str(), TRV_JSON_STRING);

  if (settings.host_metadata) {
    trv_json_put_string(doc, "host_metadata", settings.host_metadata->c_str(), TRV_JSON_STRING);
  } else if (settings.host_metadata_item) {
    std::string metadata;
    if (host_metadata_from_item(*settings.host_metadata_item, metadata)) {
      trv_json_put_string(doc, "host_metadata", metadata.c_str(), TRV_JSON_STRING);
    }
  }

  if (settings.listen_ip) {
    const std::string first_ip = settings.listen_ip->substr(0, settings.listen_ip->find(','));
    trv_json_put_string(doc, "ip", first_ip.c_str(), TRV_JSON_STRING);
  }
  if (settings.listen_port != 10050) {
    trv_json_put_uint64(doc, "port", static_cast<uint64_t>(settings.listen_port));
  }
}

int parse_list_of_checks(active_check_context& context, const char* text) {
  const char* host = context.host.c_str();
  const uint16_t port = context.port;
  char value[TRV_TAG_VALUE_SIZE];

  // The JSON reader has nothing to say about a reply without a single character
  // of JSON in it, so that reason is given here.
  if (is_blank_reply(text)) {
    return parse_error(text == nullptr || *text == '\0' ? "the reply is empty" : "the reply holds only white space");
  }
  trv_json_range root;
  if (trv_json_parse_text(text, root) != SUCCEED ||
      trv_json_value_of(root, "response", value, sizeof(value)) != SUCCEED) {
    return parse_error();
  }

  if (std::strcmp(value, "success") != 0) {
    if (trv_json_value_of(root, "info", value, sizeof(value)) == SUCCEED) {
      write_log(LEVEL_WARNING, "no active checks on server [%s:%hu]: %s", host, port, value);
    } else {
      write_log(LEVEL_WARNING, "no active checks on server");
    }
    return FAIL;
  }

  trv_json_range data;
  if (trv_json_enter_by_name(root, "data", data) != SUCCEED) return parse_error();
  if (*data.start != '[') return parse_error("\"data\" is not an array");

  std::vector<std::string> received;
  if (for_each_object(data, "data", [&](const trv_json_range& element) { apply_item(context, element, received); }) !=
      SUCCEED) {
    return FAIL;
  }
  remove_unlisted_checks(context.items, received);

  regexp_list_clear(context.regexps);
  trv_json_range regexps;
  if (trv_json_enter_by_name(root, "regexp", regexps) == SUCCEED && *regexps.start == '[') {
    if (for_each_object(regexps, "regexp", [&](const trv_json_range& element) { apply_regexp(context, element); }) !=
        SUCCEED) {
      return FAIL;
    }
  }
  return SUCCEED;
}

int refresh_active_checks(active_check_context& context) {
  const char* host = context.host.c_str();
  const uint16_t port = context.port;
  write_log(LEVEL_DEBUG, "In %s() host:'%s' port:%hu", __func__, host, port);

  trv_json_doc request;
  build_list_request(request);

  int ret = FAIL;
  trv_conn conn;
  bool impossible = false;
  if (connect_to_server(&conn, host, port, trv_settings().timeout, &impossible) == SUCCEED) {
    write_log(LEVEL_DEBUG, "sending [%s]", request.text);
    if (trv_comms_send(&conn, request.text, request.length, TRV_SEND_FRAMED, 0) == SUCCEED) {
      write_log(LEVEL_DEBUG, "before read");
      if (trv_comms_receive(&conn, TRV_RECV_TO_CLOSE, 0) != FAIL) {
        ret = SUCCEED;
        write_log(LEVEL_DEBUG, "got [%s]", conn.data);
        if (context.last_refresh_result == FAIL) {
          write_log(LEVEL_WARNING, "active check configuration update from [%s:%hu] is working again", host, port);
        }
        parse_list_of_checks(context, conn.data);
      }
    }
    trv_comms_close(&conn);
  }

  if (ret != SUCCEED && context.last_refresh_result == SUCCEED) {
    write_log(LEVEL_WARNING, "active check configuration update from [%s:%hu] started to fail (%s)", host, port,
              trv_comms_error());
  }
  context.last_refresh_result = ret;
  write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(ret));
  return ret;
}
