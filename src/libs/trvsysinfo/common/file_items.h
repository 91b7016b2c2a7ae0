// The file items: size, times and existence of a file, its contents, lines that
// match a regular expression, and its MD5 digest and POSIX checksum. Each handler
// works through a file_access so that tests can put fakes in place of the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_access.h"
#include "trv/sysinfo.h"

int vfs_file_size(const item_request& request, item_result& result, const file_access& files);
int vfs_file_time(const item_request& request, item_result& result, const file_access& files);
int vfs_file_exists(const item_request& request, item_result& result, const file_access& files);
int vfs_file_contents(const item_request& request, item_result& result, const file_access& files);
int vfs_file_regexp(const item_request& request, item_result& result, const file_access& files);
int vfs_file_regmatch(const item_request& request, item_result& result, const file_access& files);
int vfs_file_md5sum(const item_request& request, item_result& result, const file_access& files);
int vfs_file_cksum(const item_request& request, item_result& result, const file_access& files);

using file_item_handler = int (*)(const item_request&, item_result&, const file_access&);

// The handler of an item table row: the item over the system's files.
template <file_item_handler Item>
int over_system_files(const item_request& request, item_result& result) {
  return Item(request, result, system_file_access());
}

// The CRC of the POSIX checksum: feeds bytes into the register (start with 0).
uint32_t cksum_crc_update(uint32_t crc, const unsigned char* bytes, size_t size);
// The checksum from the register after all bytes and the byte count.
uint32_t cksum_finish(uint32_t crc, uint64_t length);
