// The DNS items' statuses on Windows are the DNS client's own status codes, which
// its documentation explains: the item message gives the number alone.
#include "trv/net_probe_items.h"

std::string dns_status_meaning(int) { return std::string(); }
