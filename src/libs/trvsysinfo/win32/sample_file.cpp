// The file that the print mode tries the vfs.file.* keys on, on Windows.
#include "item_tables.h"

const char kSampleFileParam[] = "c:\\windows\\win.ini";
const char kSampleFileTimeParam[] = "c:\\windows\\win.ini,modify";
const char kSampleFileRegexpParam[] = "c:\\windows\\win.ini,fonts";
