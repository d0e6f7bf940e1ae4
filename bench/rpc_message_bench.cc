// RpcMessage throughput over a socket pair, against a plain copy of the same bytes.
//
// Each iteration sends one message from the benchmark thread to a reader thread, which reads it
// whole and answers with one acknowledgement byte; the plain copy does the same with bare
// send/recv. At the end the ratio of each framed case to its plain copy is printed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/rpc/socket_pair_transport.h"

namespace {

constexpr uint32_t kBlockSize = 1 << 20;
constexpr uint32_t kMessageSize = 4096;
// The small-values message: this many groups of a 32-bit, a 16-bit, an 8-bit value and a
// 5-byte string (4 + 2 + 1 + 4 + 5 = 16 bytes each).
constexpr uint32_t kSmallGroups = 16384;
constexpr uint32_t kSmallPayload = kSmallGroups * 16;

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs `read_one` on a reader thread for every message the benchmark thread sends with
// `write_one`; `read_one` answers false when the stream has ended.
void RunOverSocketPair(benchmark::State& state, size_t bytes_per_message,
                       const std::function<void(SocketPairTransport*)>& write_one,
                       const std::function<bool(SocketPairTransport*)>& read_one) {
  std::unique_ptr<SocketPairTransport> writer, reader;
  if (!SocketPairTransport::MakePair(&writer, &reader)) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread peer([&] {
    while (read_one(reader.get())) {
      const char ack = 1;
      if (!SendAll(reader->fd(), &ack, 1)) break;
    }
  });
  for (auto _ : state) {
    write_one(writer.get());
    char ack = 0;
    if (!RecvAll(writer->fd(), &ack, 1)) {
      state.SkipWithError("reader ended");
      break;
    }
  }
  shutdown(writer->fd(), SHUT_WR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_message));
}

std::vector<uint8_t> Block() {
  std::vector<uint8_t> block(kBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
  return block;
}

void PlainCopy(benchmark::State& state, size_t size) {
  std::vector<uint8_t> out(size, 0x5A), in(size);
  RunOverSocketPair(
      state, size, [&](SocketPairTransport* t) { SendAll(t->fd(), out.data(), out.size()); },
      [&](SocketPairTransport* t) { return RecvAll(t->fd(), in.data(), in.size()); });
}

void BM_PlainCopy1MiB(benchmark::State& state) { PlainCopy(state, kBlockSize); }

void BM_PlainCopySmallValues(benchmark::State& state) { PlainCopy(state, kSmallPayload); }

// A 1 MiB block as raw extra data of the last fragment, read straight into the caller's memory.
void BM_RpcRaw1MiB(benchmark::State& state) {
  const std::vector<uint8_t> block = Block();
  std::vector<uint8_t> in(kBlockSize);
  std::unique_ptr<RpcMessage> sender, receiver;
  RunOverSocketPair(
      state, kBlockSize,
      [&](SocketPairTransport* t) {
        if (!sender) sender = RpcMessage::New(t, kMessageSize, nullptr);
        sender->BeginMessage(16);
        sender->EndMessage(block.data(), kBlockSize);
      },
      [&](SocketPairTransport* t) {
        if (!receiver) receiver = RpcMessage::New(t, kMessageSize, nullptr);
        uint16_t procedure = 16;
        if (receiver->Receive(&procedure, false) != 0) return false;
        uint32_t count = 0;
        receiver->ReadRaw(in.data(), kBlockSize, &count);
        return receiver->FinishRead() == 0 && count == kBlockSize;
      });
}

// A 1 MiB block written with WriteBytes and read with ReadBytes, 256-byte chunks through the
// message's buffer.
void BM_RpcBytes1MiB(benchmark::State& state) {
  const std::vector<uint8_t> block = Block();
  std::vector<uint8_t> in(kBlockSize);
  std::unique_ptr<RpcMessage> sender, receiver;
  RunOverSocketPair(
      state, kBlockSize,
      [&](SocketPairTransport* t) {
        if (!sender) sender = RpcMessage::New(t, kMessageSize, nullptr);
        sender->BeginMessage(35);
        sender->WriteBytes(block.data(), kBlockSize);
        sender->EndMessage();
      },
      [&](SocketPairTransport* t) {
        if (!receiver) receiver = RpcMessage::New(t, kMessageSize, nullptr);
        uint16_t procedure = 35;
        if (receiver->Receive(&procedure, true) != 0) return false;
        receiver->ReadBytes(in.data(), kBlockSize);
        return receiver->FinishRead() == 0;
      });
}

void BM_RpcSmallValues(benchmark::State& state) {
  std::unique_ptr<RpcMessage> sender, receiver;
  RunOverSocketPair(
      state, kSmallPayload,
      [&](SocketPairTransport* t) {
        if (!sender) sender = RpcMessage::New(t, kMessageSize, nullptr);
        sender->BeginMessage(20);
        for (uint32_t i = 0; i < kSmallGroups; ++i) {
          sender->WriteUInt32(i);
          sender->WriteUInt16(static_cast<uint16_t>(i));
          sender->WriteUInt8(static_cast<uint8_t>(i));
          sender->WriteString("entry", 5);
        }
        sender->EndMessage();
      },
      [&](SocketPairTransport* t) {
        if (!receiver) receiver = RpcMessage::New(t, kMessageSize, nullptr);
        uint16_t procedure = 20;
        if (receiver->Receive(&procedure, true) != 0) return false;
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
        char text[16];
        for (uint32_t i = 0; i < kSmallGroups; ++i) {
          uint32_t length = 15;
          receiver->ReadUInt32(&u32);
          receiver->ReadUInt16(&u16);
          receiver->ReadUInt8(&u8);
          receiver->ReadString(text, &length);
        }
        benchmark::DoNotOptimize(u32 + u16 + u8);
        return receiver->FinishRead() == 0;
      });
}

BENCHMARK(BM_PlainCopy1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcRaw1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcBytes1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopySmallValues)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcSmallValues)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* pairs[][2] = {{"BM_RpcRaw1MiB/real_time", "BM_PlainCopy1MiB/real_time"},
                            {"BM_RpcBytes1MiB/real_time", "BM_PlainCopy1MiB/real_time"},
                            {"BM_RpcSmallValues/real_time", "BM_PlainCopySmallValues/real_time"}};
  for (const auto& pair : pairs)
    reporter.PrintRatio(std::string(pair[0]) + " / " + pair[1], pair[0], pair[1]);
  benchmark::Shutdown();
  return 0;
}
