// The Windows copy of TRE is built without multibyte support: it always reads bytes.
#include "byte_locale.h"

byte_locale_scope::byte_locale_scope() {}

byte_locale_scope::~byte_locale_scope() {}
