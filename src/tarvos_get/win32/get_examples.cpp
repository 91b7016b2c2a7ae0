// The examples of the get program's help on Windows.
#include "get_texts.h"

// The span views a static array and takes its length from it, so lines can be added without
// changing a count. Backslashes are doubled in the literals: the CA file prints as
// C:\tarvos\tls\ca.crt. The caller adds the newlines.
std::span<const char* const> get_help_examples() {
  static constexpr const char* kExamples[] = {
      "Example(s):",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\"",
      "",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
      "    --tls-connect cert --tls-ca-file C:\\tarvos\\tls\\ca.crt \\",
      "    --tls-agent-cert-issuer \"CN=Tarvos CA,O=Example\" \\",
      "    --tls-agent-cert-subject \"CN=agent01,O=Example\" \\",
      "    --tls-cert-file C:\\tarvos\\tls\\get.crt \\",
      "    --tls-key-file C:\\tarvos\\tls\\get.key",
      "",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
      "    --tls-connect psk --tls-psk-identity \"agent01 key\" \\",
      "    --tls-psk-file C:\\tarvos\\tls\\agent01.psk",
  };
  return kExamples;
}
