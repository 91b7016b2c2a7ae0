// The file that the print mode tries the vfs.file.* keys on, on Linux: the user
// database, which every Linux host has and every user may read, with the word of
// the superuser's entry. (/etc/hostname, /etc/os-release and the like are missing
// on some hosts; the files of /proc show no size.)
#include "item_tables.h"

const char kSampleFileParam[] = "/etc/passwd";
const char kSampleFileTimeParam[] = "/etc/passwd,modify";
const char kSampleFileRegexpParam[] = "/etc/passwd,root";
