// Compression of a reply body for scrapers that accept gzip.
#pragma once

#include <string>

// The gzip form of `data`; empty when compression failed (the reply is then sent
// uncompressed).
std::string gzip_compress(const std::string& data);
