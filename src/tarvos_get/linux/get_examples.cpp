// The examples of the get program's help on Linux, with the paths of the Linux package.
#include "get_texts.h"

// The array is static, so the returned span stays valid after the call. print_get_help ends each
// string with a newline, so an empty one becomes a blank line, and the doubled backslash prints as
// one, the shell's mark for a continued line.
std::span<const char* const> get_help_examples() {
  static constexpr const char* kExamples[] = {
      "Example(s):",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\"",
      "",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
      "    --tls-connect cert --tls-ca-file /etc/tarvos/tls/ca.crt \\",
      "    --tls-agent-cert-issuer \"CN=Tarvos CA,O=Example\" \\",
      "    --tls-agent-cert-subject \"CN=agent01,O=Example\" \\",
      "    --tls-cert-file /etc/tarvos/tls/get.crt \\",
      "    --tls-key-file /etc/tarvos/tls/get.key",
      "",
      "  tarvos_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
      "    --tls-connect psk --tls-psk-identity \"agent01 key\" \\",
      "    --tls-psk-file /etc/tarvos/tls/agent01.psk",
  };
  return kExamples;
}
