// The receive state machine fed with arbitrary bytes cut into arbitrary reads.
// The first byte chooses the mode and seeds the read sizes; the machine must never
// read past its buffers, and a complete message must hold exactly the bytes fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trv/comms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool read_to_close = (data[0] & 1) != 0;
  const bool close_at_end = (data[0] & 2) != 0;
  uint32_t cut = data[0] | 0x100u;  // drives the read sizes
  ++data;
  --size;

  char fixed[TRV_FIXED_BUF_SIZE];
  trv_receive_machine machine(fixed, read_to_close);
  trv_receive_machine::outcome result = trv_receive_machine::outcome::reading;
  size_t offset = 0;
  while (offset < size && result == trv_receive_machine::outcome::reading) {
    cut = cut * 1103515245u + 12345u;
    // Mostly short reads, sometimes a whole buffer's worth.
    const size_t wanted = (cut >> 16) % 8 == 0 ? TRV_FIXED_BUF_SIZE : 1 + (cut >> 16) % 97;
    const size_t room = machine.read_room();
    if (room == 0 || room > TRV_FIXED_BUF_SIZE) abort();
    const size_t count = wanted < size - offset ? wanted : size - offset;
    offset += machine.feed(reinterpret_cast<const char*>(data) + offset, count, &result);
  }
  if (result == trv_receive_machine::outcome::reading && close_at_end) result = machine.consume(0);

  if (result == trv_receive_machine::outcome::complete) {
    const char* payload = machine.payload();
    const uint64_t length = machine.payload_len();
    if (payload[length] != '\0') abort();
    // The payload is what was fed, without the header of a framed message.
    const size_t header = machine.header_len();
    if (header + length > offset) abort();
    if (memcmp(payload, data + header, static_cast<size_t>(length)) != 0) abort();
    if (machine.framed() && length != machine.expected_len()) abort();
  }
  return 0;
}
