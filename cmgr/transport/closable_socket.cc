/*
 * Packs the closed flag and the number of holders into one atomic word, so entering, closing and
 * leaving each take effect in a single step and the last holder to leave closes the descriptor.
 */
#include "cmgr/transport/closable_socket.h"

#include "platform/win32/winsock/winsock.h"

ClosableSocket::ClosableSocket(SOCKET socket)
    : socket_(socket), state_(socket == INVALID_SOCKET ? kClosedBit : 0) {}

ClosableSocket::~ClosableSocket() {
  const SOCKET s = socket_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
}

bool ClosableSocket::Hold(uint32_t closing) {
  uint32_t state = state_.load();
  do {
    if (state & kClosedBit) return false;
  } while (!state_.compare_exchange_weak(state, (state | closing) + 1));
  return true;
}

void ClosableSocket::Leave() {
  // Once the flag is set no call enters any more, so only one Leave sees the count reach zero.
  if (state_.fetch_sub(1) - 1 == kClosedBit) {
    const SOCKET s = socket_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
  }
}

bool ClosableSocket::BeginClose() { return Hold(kClosedBit); }

void ClosableSocket::ShutDownAndClose(bool reset) {
  if (!BeginClose()) return;
  const SOCKET s = socket();
  shutdown(s, SD_BOTH);
  if (reset) {
    LINGER linger = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger);
  }
  EndClose();
}
