// Dotted address texts reach inet_addr from the network (the port-map lookup's address text)
// and from files. Any text must parse without reading past its terminator, and whatever
// parses must come back unchanged through inet_ntoa.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/winsock/winsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized heap copy, so that a read past the terminator is caught.
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = '\0';
  const ULONG value = inet_addr(text);
  std::free(text);
  if (value != INADDR_NONE) {
    IN_ADDR in;
    in.s_addr = value;
    const std::string dotted = inet_ntoa(in);
    if (inet_addr(dotted.c_str()) != value) std::abort();
  }
  return 0;
}
