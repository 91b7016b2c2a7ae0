// DNS queries through the Windows DNS client: DnsQuery_W, past the cache, with the
// server list holding the one server the item names. The client sends to port 53
// of that server with its own waits and tries; the wait per try and the number of
// tries of the item cannot be given to it.
#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include "trv/log.h"
#include "trv/net_probe_items.h"
#include "trv/win32/wide_text.h"

namespace {

std::string name_of(const wchar_t* name) { return name != nullptr ? wide_to_utf8(name) : std::string(); }

// NULL and unknown record types have no text data; everything else is copied.
void copy_data(const DNS_RECORDW& in, dns_record& out) {
  switch (in.wType) {
    case DNS_TYPE_A: {
      const auto* a = reinterpret_cast<const unsigned char*>(&in.Data.A.IpAddress);
      out.address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                    std::to_string(a[3]);
      break;
    }
    case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF: case DNS_TYPE_CNAME:
    case DNS_TYPE_MB: case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR:
      out.host = name_of(in.Data.PTR.pNameHost);
      break;
    case DNS_TYPE_SOA:
      out.host = name_of(in.Data.SOA.pNamePrimaryServer);
      out.host2 = name_of(in.Data.SOA.pNameAdministrator);
      out.soa[0] = in.Data.SOA.dwSerialNo;
      out.soa[1] = in.Data.SOA.dwRefresh;
      out.soa[2] = in.Data.SOA.dwRetry;
      out.soa[3] = in.Data.SOA.dwExpire;
      out.soa[4] = in.Data.SOA.dwDefaultTtl;
      break;
    case DNS_TYPE_NULL:
      out.data_length = in.Data.Null.dwByteCount;
      break;
    case DNS_TYPE_HINFO:
    case DNS_TYPE_TEXT:
      for (DWORD i = 0; i < in.Data.TXT.dwStringCount; ++i) out.strings.push_back(name_of(in.Data.TXT.pStringArray[i]));
      break;
    case DNS_TYPE_MINFO:
      out.host = name_of(in.Data.MINFO.pNameMailbox);
      out.host2 = name_of(in.Data.MINFO.pNameErrorsMailbox);
      break;
    case DNS_TYPE_MX:
      out.numbers[0] = in.Data.MX.wPreference;
      out.host = name_of(in.Data.MX.pNameExchange);
      break;
    case DNS_TYPE_SRV:
      out.numbers[0] = in.Data.SRV.wPriority;
      out.numbers[1] = in.Data.SRV.wWeight;
      out.numbers[2] = in.Data.SRV.wPort;
      out.host = name_of(in.Data.SRV.pNameTarget);
      break;
    default:
      break;
  }
}

class dns_client_source : public dns_source {
 public:
  int query(const dns_query& query, std::vector<dns_record>& answer) override {
    DWORD options = DNS_QUERY_BYPASS_CACHE;
    if (query.use_tcp) options |= DNS_QUERY_USE_TCP_ONLY;
    IP4_ARRAY servers{};
    PIP4_ARRAY extra = nullptr;
    if (!query.server.empty()) {
      servers.AddrCount = 1;
      servers.AddrArray[0] = inet_addr(query.server.c_str());
      extra = &servers;
    }
    const std::wstring zone = utf8_to_wide(query.zone.c_str());
    PDNS_RECORD records = nullptr;
    const DNS_STATUS status = DnsQuery_W(zone.c_str(), query.type, options, extra, &records, nullptr);
    if (status != 0) {
      if (records != nullptr) DnsRecordListFree(records, DnsFreeRecordList);
      return static_cast<int>(status);
    }
    for (const DNS_RECORDW* record = reinterpret_cast<const DNS_RECORDW*>(records); record != nullptr;
         record = record->pNext) {
      if (record->Flags.S.Section != DnsSectionAnswer) continue;
      dns_record out;
      out.name = name_of(record->pName);
      out.type = record->wType;
      copy_data(*record, out);
      answer.push_back(std::move(out));
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    return 0;
  }
};

}  // namespace

dns_source& system_dns_source() {
  static dns_client_source client;
  return client;
}
