// The examples of the sender's help on Windows.
#include "sender_texts.h"

// Returns a view of a fixed array of string literals: a plain call, one with certificates and one
// with a pre-shared key. The array is static because the span does not own its elements; a local
// array would leave the caller with dangling pointers.
std::span<const char* const> sender_help_examples() {
  static constexpr const char* kExamples[] = {
      "Example(s):",
      "  tarvos_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43",
      "",
      "  tarvos_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43 \\",
      "    --tls-connect cert --tls-ca-file C:\\tarvos\\tls\\ca.crt \\",
      "    --tls-server-cert-issuer \"CN=Tarvos CA,O=Example\" \\",
      "    --tls-server-cert-subject \"CN=server01,O=Example\" \\",
      "    --tls-cert-file C:\\tarvos\\tls\\sender.crt \\",
      "    --tls-key-file C:\\tarvos\\tls\\sender.key",
      "",
      "  tarvos_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43 \\",
      "    --tls-connect psk --tls-psk-identity \"PSK ID Tarvos agentd\" \\",
      "    --tls-psk-file C:\\tarvos\\tls\\agentd.psk",
  };
  return kExamples;
}
