// Certificate, CRL and key files, read through the programs' own file opening so
// that their names may hold any character.
#include <cstdio>
#include <cstring>

#include "tls_internal.h"
#include "trv/files.h"

tls_file_content::~tls_file_content() {
  if (!bytes_.empty()) tls_wipe(bytes_.data(), bytes_.size());
}

int tls_file_content::load(const char* path) {
  FILE* file = trv_fopen(path, "rb");
  if (file == nullptr) return MBEDTLS_ERR_PK_FILE_IO_ERROR;
  long length = -1;
  if (fseek(file, 0, SEEK_END) == 0) length = ftell(file);
  if (length < 0 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return MBEDTLS_ERR_PK_FILE_IO_ERROR;
  }
  bytes_.assign(static_cast<size_t>(length) + 1, 0);
  const size_t read = fread(bytes_.data(), 1, static_cast<size_t>(length), file);
  fclose(file);
  if (read != static_cast<size_t>(length)) return MBEDTLS_ERR_PK_FILE_IO_ERROR;
  size_ = read;
  if (strstr(reinterpret_cast<const char*>(bytes_.data()), "-----BEGIN ") != nullptr) ++size_;
  return 0;
}
