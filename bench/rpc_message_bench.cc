// RpcMessage throughput over a socket pair, against a plain copy of the same bytes.
//
// Each iteration sends one message from the benchmark thread to a reader thread, which reads it
// whole and answers with one acknowledgement byte; the plain copy does the same with bare
// send/recv of as many bytes.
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

#include "bench/bench_support.h"
#include "bench/comparison.h"
#include "cmgr/rpc/rpc_message.h"
#include "cmgr/rpc/socket_pair_transport.h"

namespace {

constexpr uint32_t kBlockSize = 1 << 20;
constexpr uint32_t kMessageSize = 4096;
// The small-values message: this many groups of a 32-bit, a 16-bit, an 8-bit value and a
// 5-byte string (4 + 2 + 1 + 4 + 5 = 16 bytes each).
constexpr uint32_t kSmallGroups = 16384;
constexpr uint32_t kSmallPayload = kSmallGroups * 16;

using kel::bench::RecvAll;
using kel::bench::SendAll;

// A socket pair with a reader thread: every message the caller's thread writes with `write_one`
// is read whole by `read_one` on the reader thread, which answers one acknowledgement byte.
// `read_one` answers false when the stream has ended.
class SocketPairRoad {
 public:
  SocketPairRoad(std::function<void(SocketPairTransport*)> write_one,
                 std::function<bool(SocketPairTransport*)> read_one)
      : write_one_(std::move(write_one)), read_one_(std::move(read_one)) {
    if (!SocketPairTransport::MakePair(&writer_, &reader_)) return;
    peer_ = std::thread([this] {
      while (read_one_(reader_.get())) {
        const char ack = 1;
        if (!SendAll(reader_->fd(), &ack, 1)) break;
      }
    });
  }
  ~SocketPairRoad() {
    if (!peer_.joinable()) return;
    shutdown(writer_->fd(), SHUT_WR);
    peer_.join();
  }
  SocketPairRoad(const SocketPairRoad&) = delete;
  SocketPairRoad& operator=(const SocketPairRoad&) = delete;

  void PinReader(const cpu_set_t& cpus) { kel::bench::PinThread(peer_.native_handle(), cpus); }

  bool Run(uint64_t n, std::string* why) {
    if (!peer_.joinable()) return kel::bench::Fail(why, "socketpair failed");
    for (uint64_t i = 0; i < n; ++i) {
      write_one_(writer_.get());
      char ack = 0;
      if (!RecvAll(writer_->fd(), &ack, 1)) return kel::bench::Fail(why, "the reader ended");
    }
    return true;
  }

 private:
  // The transports outlive the functions, whose messages may hold them.
  std::unique_ptr<SocketPairTransport> writer_, reader_;
  std::function<void(SocketPairTransport*)> write_one_;
  std::function<bool(SocketPairTransport*)> read_one_;
  std::thread peer_;
};

std::vector<uint8_t> Block() {
  std::vector<uint8_t> block(kBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
  return block;
}

// What one road's two threads keep: the block sent, the memory read into, and each thread's
// message once it has one.
struct Ends {
  std::vector<uint8_t> out = Block();
  std::vector<uint8_t> in = std::vector<uint8_t>(kBlockSize);
  std::unique_ptr<RpcMessage> sender, receiver;
};

// The plain copy: `size` bytes in one send, read whole.
std::unique_ptr<SocketPairRoad> PlainCopy(size_t size) {
  auto ends = std::make_shared<Ends>();
  return std::make_unique<SocketPairRoad>(
      [ends, size](SocketPairTransport* t) { SendAll(t->fd(), ends->out.data(), size); },
      [ends, size](SocketPairTransport* t) { return RecvAll(t->fd(), ends->in.data(), size); });
}

// A 1 MiB block as raw extra data of the last fragment, read straight into the caller's memory.
std::unique_ptr<SocketPairRoad> RpcRaw1MiB() {
  auto ends = std::make_shared<Ends>();
  return std::make_unique<SocketPairRoad>(
      [ends](SocketPairTransport* t) {
        if (!ends->sender) ends->sender = RpcMessage::New(t, kMessageSize, nullptr);
        ends->sender->BeginMessage(16);
        ends->sender->EndMessage(ends->out.data(), kBlockSize);
      },
      [ends](SocketPairTransport* t) {
        if (!ends->receiver) ends->receiver = RpcMessage::New(t, kMessageSize, nullptr);
        uint16_t procedure = 16;
        if (ends->receiver->Receive(&procedure, false) != 0) return false;
        uint32_t count = 0;
        ends->receiver->ReadRaw(ends->in.data(), kBlockSize, &count);
        return ends->receiver->FinishRead() == 0 && count == kBlockSize;
      });
}

// A 1 MiB block written with WriteBytes and read with ReadBytes, 256-byte chunks through the
// message's buffer.
std::unique_ptr<SocketPairRoad> RpcBytes1MiB() {
  auto ends = std::make_shared<Ends>();
  return std::make_unique<SocketPairRoad>(
      [ends](SocketPairTransport* t) {
        if (!ends->sender) ends->sender = RpcMessage::New(t, kMessageSize, nullptr);
        ends->sender->BeginMessage(35);
        ends->sender->WriteBytes(ends->out.data(), kBlockSize);
        ends->sender->EndMessage();
      },
      [ends](SocketPairTransport* t) {
        if (!ends->receiver) ends->receiver = RpcMessage::New(t, kMessageSize, nullptr);
        uint16_t procedure = 35;
        if (ends->receiver->Receive(&procedure, true) != 0) return false;
        ends->receiver->ReadBytes(ends->in.data(), kBlockSize);
        return ends->receiver->FinishRead() == 0;
      });
}

std::unique_ptr<SocketPairRoad> RpcSmallValues() {
  auto ends = std::make_shared<Ends>();
  return std::make_unique<SocketPairRoad>(
      [ends](SocketPairTransport* t) {
        if (!ends->sender) ends->sender = RpcMessage::New(t, kMessageSize, nullptr);
        RpcMessage* m = ends->sender.get();
        m->BeginMessage(20);
        for (uint32_t i = 0; i < kSmallGroups; ++i) {
          m->WriteUInt32(i);
          m->WriteUInt16(static_cast<uint16_t>(i));
          m->WriteUInt8(static_cast<uint8_t>(i));
          m->WriteString("entry", 5);
        }
        m->EndMessage();
      },
      [ends](SocketPairTransport* t) {
        if (!ends->receiver) ends->receiver = RpcMessage::New(t, kMessageSize, nullptr);
        RpcMessage* m = ends->receiver.get();
        uint16_t procedure = 20;
        if (m->Receive(&procedure, true) != 0) return false;
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
        char text[16];
        for (uint32_t i = 0; i < kSmallGroups; ++i) {
          uint32_t length = 15;
          m->ReadUInt32(&u32);
          m->ReadUInt16(&u16);
          m->ReadUInt8(&u8);
          m->ReadString(text, &length);
        }
        benchmark::DoNotOptimize(u32 + u16 + u8);
        return m->FinishRead() == 0;
      });
}

// Runs one comparison on roads made for it alone, so neither side's socket buffers or threads
// carry over into another comparison.
void Compare(kel::bench::Comparisons& run, const char* name, const char* what,
             const std::function<std::unique_ptr<SocketPairRoad>()>& project, const char* label,
             size_t bytes, const std::string& above_one = "") {
  if (!run.Selected(name)) return;
  std::unique_ptr<SocketPairRoad> road = project();
  std::unique_ptr<SocketPairRoad> plain = PlainCopy(bytes);
  kel::bench::Comparison c;
  c.name = name;
  c.what = what;
  c.unit = "B";
  c.units_per_iteration = static_cast<double>(bytes);
  c.project = {label, kel::bench::WorkOf(*road)};
  c.baseline = {"plain send and receive", kel::bench::WorkOf(*plain)};
  c.above_one = above_one;
  c.partner_cpus = 0;
  c.partners = [&](const cpu_set_t& cpus) {
    road->PinReader(cpus);
    plain->PinReader(cpus);
  };
  run.Run(c);
}

}  // namespace

int main(int argc, char** argv) {
  kel::bench::Comparisons run(argc, argv);
  Compare(run, "rpc_raw_1mib",
          "a 1 MiB block as a message's raw data over a socket pair, over a plain copy of it",
          RpcRaw1MiB, "raw extra data", kBlockSize,
          "the raw block is written from and read into the caller's memory as the plain copy's "
          "is; the two differ by one message header, so pairs spread around parity");
  Compare(run, "rpc_bytes_1mib",
          "a 1 MiB block with WriteBytes and ReadBytes over a socket pair, over a plain copy of it",
          RpcBytes1MiB, "WriteBytes/ReadBytes", kBlockSize);
  Compare(run, "rpc_small_values",
          "16,384 groups of small values and strings in one message, over a plain copy of as "
          "many bytes",
          RpcSmallValues, "small values", kSmallPayload);
  return run.Finish();
}
