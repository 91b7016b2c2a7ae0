// The "C" locale for the calling thread while a scope lasts: TRE built with
// multibyte support reads text as the thread's locale says.
#include <locale.h>

#include "byte_locale.h"

byte_locale_scope::byte_locale_scope() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale != static_cast<locale_t>(0)) previous_ = uselocale(c_locale);
}

byte_locale_scope::~byte_locale_scope() {
  if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}
