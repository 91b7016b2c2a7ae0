// Matching sees bytes whatever locale the program has set: for the lifetime of a
// scope the calling thread uses the "C" locale where the locale decides how the
// matcher reads text (Linux); elsewhere the scope does nothing.
#pragma once

class byte_locale_scope {
 public:
  byte_locale_scope();
  ~byte_locale_scope();
  byte_locale_scope(const byte_locale_scope&) = delete;
  byte_locale_scope& operator=(const byte_locale_scope&) = delete;

 private:
  void* previous_ = nullptr;  // the thread's locale before the scope, if it was changed
};
