// Item keys: a name optionally followed by a bracketed, comma-separated list of
// parameters, such as vfs.fs.size[c:,free]. Parsing, counting and extraction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// An item key parsed into its name and unquoted parameter values.
struct item_request {
  std::string key;
  std::vector<std::string> params;

  int nparam() const { return static_cast<int>(params.size()); }
  // Parameter i (0-based), or nullptr when the request has fewer parameters.
  const char* param(int i) const {
    return i >= 0 && i < nparam() ? params[static_cast<size_t>(i)].c_str() : nullptr;
  }
  void free_params() { params.clear(); }
  void add_param(std::string value) { params.push_back(std::move(value)); }
};

// The longest key accepted, in bytes. Real keys are far shorter; the bound keeps a
// hostile key (a peer may send up to the framing limit) from being parsed at all.
constexpr size_t TRV_ITEM_KEY_MAX_LEN = 65536;

// True for the characters a key name may hold: ASCII letters, digits, '-', '.', '_'.
bool is_key_name_char(char c);

// Number of parameters in a list text; 0 for nullptr and for a syntax error; 1 for "".
int count_item_params(const char* list);

// Copies parameter n (1-based) of a list text into buf; SUCCEED or FAIL.
int copy_param(const char* list, int n, char* buf, size_t size);

// Length of the value of parameter n (1-based); SUCCEED or FAIL.
int param_length(const char* list, int n, size_t* length);

// Parameter n as a new text; false on failure.
bool dup_param(const char* list, int n, std::string& value);

// Parses a whole key into a request in one walk over it; SUCCEED or FAIL (also for
// a key longer than TRV_ITEM_KEY_MAX_LEN).
int split_item_key(const char* key, item_request& request);

// Characters the parameter walks of the calling thread have stepped over so far:
// lets a test see that parsing costs time in proportion to the key's length.
size_t item_key_scan_steps();

// Advances the cursor over one key at the start of the text. On success the cursor
// points just after the key, on failure at the offending character.
int scan_item_key(const char** cursor);

void release_item_request(item_request& request);
