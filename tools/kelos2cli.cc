// kelos2cli: speaks to the OS/2 agents of the network and their file servers.
//
//   kelos2cli --server NAME agents
//   kelos2cli --agent NAME|ADDRESS negotiate
//   kelos2cli --agent NAME|ADDRESS call FUNCTION [HEX-BODY]
//   kelos2cli --agent NAME|ADDRESS COMMAND... with the commands, run in order on one session:
//     connect USER       (the password comes from KEL_PASSWORD or standard input)
//     resources | namespaces R | info R | service | types | selections | options |
//     unsupported | error CODE | scan NAME [subdirs-off] | excluded NAME | release |
//     backup NAME FILE   (every data set of the scan, read in 16 KiB pieces, into FILE: per
//                         data set its 32-bit name length, name, 32-bit record length, record)
//     delete NAME | rename NAME NEW | archive NAME  (the first data set a scan of NAME gives:
//                         removed, given the new terminal name NEW, or marked as archived)
//     restore FILE TARGET [PIECE]  (every data set of a backup FILE, renamed from its drive to
//                         beneath TARGET, e.g. E:RESTORE; written in PIECE-byte pieces, 16384
//                         unless given)
//
// An agent is named by the workstation name it registered, a computer name, a dotted address
// or a whole 24-digit SPX address. `negotiate` prints the completion code and the agent's data
// buffer size, `call` the completion code of the reply. The exit code is 0 on success, 1 when
// the agent or server cannot be reached or answers with an error.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nttsa/sms/le_bytes.h"
#include "platform/core/machine.h"
#include "platform/netware/registration_table.h"
#include "platform/netware/tli.h"
#include "tools/os2_agent_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kelos2cli --server NAME agents\n"
               "       kelos2cli --agent NAME|ADDRESS negotiate\n"
               "       kelos2cli --agent NAME|ADDRESS call FUNCTION [HEX-BODY]\n");
  return 2;
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

// Takes two digits at a time: "0aff" gives 0A FF. An odd length is refused before anything is
// stored; a bad pair such as "0g" is refused where it stands, with the pairs before it already in
// out. Empty text gives an empty body.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != 0) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Reads the reply's fields in order.
class Reply {
 public:
  // The client is borrowed and must outlive this object. Fields leave the connection as they are
  // read, so callers have to take them in wire order and in full; a field left over would be read
  // as part of the next reply.
  explicit Reply(kel::tools::Os2AgentClient* client) : client_(client) {}
  bool U32(uint32_t* v) {
    std::vector<uint8_t> b;
    if (!client_->Receive(4, &b)) return false;
    *v = LoadLe32(b.data());
    return true;
  }
  bool U16(uint16_t* v) {
    std::vector<uint8_t> b;
    if (!client_->Receive(2, &b)) return false;
    *v = LoadLe16(b.data());
    return true;
  }
  // Reads a 16-bit count and that many bytes, then keeps the text up to the first zero byte. A
  // count of 4 with 61 62 63 00 gives "abc"; bytes behind the zero are consumed but dropped.
  bool Counted(std::string* text) {
    uint16_t n;
    std::vector<uint8_t> b;
    if (!U16(&n) || !client_->Receive(n, &b)) return false;
    text->assign(reinterpret_cast<const char*>(b.data()), strnlen(reinterpret_cast<const char*>(b.data()), n));
    return true;
  }
  // A reply-form block: its size word and the bytes it counts (the word included).
  bool Block(std::vector<uint8_t>* out) {
    uint16_t n;
    if (!U16(&n)) return false;
    // The size word is kept in the result so that offsets count from the start of the block, as
    // FirstName() expects. A size of 10 means 8 more bytes are received; a size of 0 or 1 has
    // nothing behind it.
    out->assign({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
    if (n < 2) return true;
    std::vector<uint8_t> rest;
    if (!client_->Receive(n - 2u, &rest)) return false;
    out->insert(out->end(), rest.begin(), rest.end());
    return true;
  }

 private:
  kel::tools::Os2AgentClient* client_;
};

void PutString(std::vector<uint8_t>* body, const std::string& text) {
  body->insert(body->end(), text.begin(), text.end());
  body->push_back(0);
}
// The count includes the terminating zero: "ab" becomes 03 00 61 62 00.
void PutCounted(std::vector<uint8_t>* body, const std::string& text) {
  body->push_back(static_cast<uint8_t>(text.size() + 1));
  body->push_back(static_cast<uint8_t>((text.size() + 1) >> 8));
  PutString(body, text);
}
// Lowest byte first whatever the host's order: 0x12345678 goes out as 78 56 34 12.
void Put32(std::vector<uint8_t>* body, uint32_t v) {
  for (int i = 0; i < 4; ++i) body->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A one-name data-set name list block in request form.
std::vector<uint8_t> NameListBlock(int32_t name_space, const std::string& name) {
  // The first four bytes are room for two size words, which can be filled in only when the name
  // has been added.
  std::vector<uint8_t> b = {0, 0, 0, 0, 1, 0};
  Put32(&b, static_cast<uint32_t>(name_space));
  Put32(&b, 0);
  b.push_back(0);  // no positions
  // Unlike PutCounted(), this length leaves out the terminating zero that follows the name.
  b.push_back(static_cast<uint8_t>(name.size()));
  b.push_back(static_cast<uint8_t>(name.size() >> 8));
  PutString(&b, name);
  // The first size word counts the whole block, the second the same less two bytes. For "C:DIR"
  // the block is 6 + 4 + 4 + 1 + 2 + 6 = 23 bytes, so the words are 23 and 21.
  const uint16_t n = static_cast<uint16_t>(b.size() - 2);
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(n);
  b[3] = static_cast<uint8_t>(n >> 8);
  return b;
}

// The name of a reply-form name list (its first entry).
std::string FirstName(const std::vector<uint8_t>& block) {
  if (block.size() < 4) return std::string();
  // Byte 3 says how many bytes lie between the four-byte head and the first entry. Byte 8 of that
  // entry counts the four-byte positions standing before the name's 16-bit length. With block[3] 0
  // and k 2, the entry starts at 4, the length at 21 and the name at 23. Offsets are checked
  // against the block before they are read, and a block too short gives an empty name.
  const size_t entry = 4 + block[3];
  if (block.size() < entry + 9) return std::string();
  const size_t k = block[entry + 8];
  const size_t at = entry + 9 + 4 * k;
  if (block.size() < at + 2) return std::string();
  const size_t length = LoadLe16(block.data() + at);
  if (block.size() < at + 2 + length) return std::string();
  return std::string(reinterpret_cast<const char*>(block.data() + at + 2), length);
}

std::string ReadPassword() {
  // A set variable wins even when it is empty, and standard input is then left alone. Otherwise
  // one line of up to 255 bytes is taken without its line end; end of input gives an empty
  // password.
  if (const char* p = std::getenv("KEL_PASSWORD")) return p;
  std::string line;
  char buf[256];
  if (std::fgets(buf, sizeof buf, stdin)) line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Closes an open data set (its completion code is not looked at); false on a transport failure.
bool CloseDataSet(kel::tools::Os2AgentClient* client, uint32_t handle) {
  // Handle 0 stands for a data set that was not opened, so callers can close without asking
  // whether the open was refused.
  if (handle == 0) return true;
  std::vector<uint8_t> c;
  Put32(&c, handle);
  uint32_t closed = 0;
  return client->Call(27, c, &closed);
}

// Starts a scan of `name` (its first data set is current). False on a transport failure.
bool ScanFirst(kel::tools::Os2AgentClient* client, const std::string& name, uint32_t* seq,
               uint32_t* code) {
  Reply reply(client);
  std::vector<uint8_t> body = {0, 0};
  const std::vector<uint8_t> list = NameListBlock(4, name);
  body.insert(body.end(), list.begin(), list.end());
  body.insert(body.end(), {0, 0, 0, 0, 0, 0});  // no scan control, no selection list
  *seq = 0;
  if (!client->Call(2, body, code)) return false;
  std::vector<uint8_t> names;
  // A refused scan sends no fields. The name list is not used here, but it has to be taken off the
  // connection before the next call.
  return *code != 0 || (reply.U32(seq) && reply.Block(&names));
}

// Ends a scan (its code is not looked at). False on a transport failure.
bool ScanEnd(kel::tools::Os2AgentClient* client, uint32_t seq) {
  // ScanFirst() leaves the sequence at 0 when the scan was refused, so there is nothing to end.
  if (seq == 0) return true;
  std::vector<uint8_t> body;
  Put32(&body, seq);
  uint32_t code = 0;
  return client->Call(4, body, &code);
}

// Restores every data set of a backup file beneath `target`, `piece` bytes a write. Prints a
// line per data set; false on a transport failure, *failed counts refused data sets.
bool Restore(kel::tools::Os2AgentClient* client, const std::string& file,
             const std::string& target, uint32_t piece, uint32_t* failed) {
  *failed = 0;
  // An unreadable file counts as one failure but still answers true, because false is kept for a
  // broken connection.
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "kelos2cli: cannot read %s\n", file.c_str());
    ++*failed;
    return true;
  }
  Reply reply(client);
  uint32_t sets = 0;
  uint64_t total = 0;
  bool ok = true;
  auto read32 = [&](uint32_t* v) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, in) != 4) return false;
    *v = LoadLe32(b);
    return true;
  };
  uint32_t n = 0;
  // The file has no end record; the loop stops when no further name length can be read.
  while (ok && read32(&n)) {
    std::string name(n, '\0');
    uint32_t r = 0;
    if (std::fread(name.data(), 1, n, in) != n || !read32(&r)) {
      std::fprintf(stderr, "kelos2cli: %s is cut short\n", file.c_str());
      ++*failed;
      break;
    }
    std::vector<uint8_t> record(r);
    if (std::fread(record.data(), 1, r, in) != r) {
      std::fprintf(stderr, "kelos2cli: %s is cut short\n", file.c_str());
      ++*failed;
      break;
    }
    // C:DIR/FILE beneath E:RESTORE is E:RESTORE/DIR/FILE.
    const size_t colon = name.find(':');
    std::string rest = colon == std::string::npos ? name : name.substr(colon + 1);
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
    std::string to = target;
    // "E:RESTORE" needs a slash before "DIR/FILE", whereas "E:" or a target ending in a slash
    // takes it as it is.
    if (!rest.empty() && to.back() != ':' && to.back() != '/') to += '/';
    to += rest;
    std::vector<uint8_t> body;
    Put32(&body, 0);
    Put32(&body, 0);
    const std::vector<uint8_t> list = NameListBlock(4, to);
    body.insert(body.end(), list.begin(), list.end());
    uint32_t code = 0, handle = 0;
    // The handle follows only a code of 0. After a refusal it stays 0, the write loop is passed
    // over and CloseDataSet() does nothing.
    if (!client->Call(7, body, &code) || (code == 0 && !reply.U32(&handle))) return false;
    // A piece takes two calls: 0xF002 carries the raw bytes, then function 11 names the data set
    // and the count. For 40,000 bytes in pieces of 16,384 the counts are 16,384, 16,384 and 7,232.
    // An empty record is opened and closed without a write.
    for (uint32_t at = 0; code == 0 && at < r; at += piece) {
      const uint32_t count = std::min(piece, r - at);
      std::vector<uint8_t> raw(record.begin() + at, record.begin() + at + count);
      if (!client->Call(0xF002, raw, &code)) return false;
      // Leaves before function 11 can replace the code of the refused bytes.
      if (code != 0) break;
      std::vector<uint8_t> w;
      Put32(&w, handle);
      Put32(&w, count);
      if (!client->Call(11, w, &code)) return false;
    }
    // Closed before the code is judged, so a data set whose write was refused does not stay open.
    // The close keeps its own code and leaves this one as it was.
    if (!CloseDataSet(client, handle)) return false;
    if (code != 0) {
      std::fprintf(stderr, "kelos2cli: %s: 0x%08X\n", to.c_str(), code);
      ++*failed;
    } else {
      ++sets;
      total += r;
      std::printf("  %-40s %10u record bytes\n", to.c_str(), r);
    }
  }
  std::fclose(in);
  std::printf("restore %s: %u data sets, %llu record bytes beneath %s\n", file.c_str(), sets,
              static_cast<unsigned long long>(total), target.c_str());
  return true;
}

// Runs the session commands; false on the first failure.
bool RunCommands(kel::tools::Os2AgentClient* client, int argc, char** argv, int first) {
  Reply reply(client);
  for (int i = first; i < argc; ++i) {
    const std::string command = argv[i];
    // Takes the next word and moves i onto it, so the loop's own step lands on the following
    // command. With no word left it answers false and i stays.
    auto arg = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::vector<uint8_t> body;
    uint32_t code = 0;
    std::string a, t1, t2;
    bool ok = true;
    if (command == "connect") {
      if (!arg(&a)) return false;
      std::string password = ReadPassword();
      std::string target;
      {
        // The target is the agent's own service name.
        std::vector<uint8_t> q = {0, 0, 0, 0};
        PutString(&q, "*");
        uint32_t seq;
        // Function 12 with a sequence of 0 and the pattern "*" gives the first service name, which
        // the connect request has to carry ahead of the user.
        if (!client->Call(12, q, &code) || (code == 0 && (!reply.U32(&seq) || !reply.Counted(&target))))
          return false;
      }
      PutCounted(&body, target);
      PutCounted(&body, a);
      PutCounted(&body, password);
      // The password is overwritten as soon as body holds it; body itself can be cleared only
      // after the call that sends it.
      std::fill(password.begin(), password.end(), '\0');
      ok = client->Call(0, body, &code);
      std::fill(body.begin(), body.end(), 0);
      std::printf("connect %s to %s: 0x%08X\n", a.c_str(), target.c_str(), code);
    } else if (command == "release") {
      ok = client->Call(1, {}, &code);
      std::printf("release: 0x%08X\n", code);
    } else if (command == "resources") {
      std::printf("resources:\n");
      // The sequence starts at 0, and the one in a reply is sent back to get the next entry.
      for (uint32_t seq = 0;;) {
        std::vector<uint8_t> q;
        Put32(&q, seq);
        if (!client->Call(13, q, &code)) return false;
        if (code != 0) break;
        if (!reply.U32(&seq) || !reply.Counted(&a)) return false;
        std::printf("  %s\n", a.c_str());
      }
      // The list ends with this code; another one marks the command as failed. The code is then
      // cleared, or the check at the bottom of the loop would take the normal end for an error.
      if (code != 0xFFFDFFC5) ok = false;
      code = 0;
    } else if (command == "namespaces" || command == "info" || command == "service" ||
               command == "excluded") {
      if (command != "service" && !arg(&a)) return false;
      if (command == "namespaces") {
        // This list can end in two ways: a reply whose sequence is 0xFFFFFFFF is the last entry
        // and is still printed, or the code 0xFFFDFFD0 says there are no more.
        for (uint32_t seq = 0; seq != 0xFFFFFFFF;) {
          std::vector<uint8_t> q;
          Put32(&q, seq);
          PutString(&q, a);
          uint32_t type;
          if (!client->Call(20, q, &code)) return false;
          if (code != 0) break;
          if (!reply.U32(&seq) || !reply.U32(&type) || !reply.Counted(&t1)) return false;
          std::printf("namespace %s: %d %s\n", a.c_str(), static_cast<int32_t>(type), t1.c_str());
        }
        if (code == 0xFFFDFFD0) code = 0;
      } else if (command == "info") {
        PutString(&body, a);
        if (!client->Call(25, body, &code)) return false;
        // Seven 32-bit and two 16-bit fields are read although four values are printed, because
        // what is left unread would spoil the next reply.
        uint32_t v[7];
        uint16_t removable, block;
        if (code == 0) {
          for (uint32_t& x : v)
            if (!reply.U32(&x)) return false;
          if (!reply.U16(&removable) || !reply.U16(&block)) return false;
          std::printf("info %s: block size %u, %u blocks, %u free, removable %u\n", a.c_str(),
                      block, v[0], v[1], removable);
        }
      } else if (command == "service") {
        std::vector<uint8_t> q = {0, 0, 0, 0};
        PutString(&q, "*");
        uint32_t seq;
        // The name found here is what function 29 is asked about, so without it there is nothing
        // to go on with.
        if (!client->Call(12, q, &code) || code != 0 || !reply.U32(&seq) || !reply.Counted(&a))
          return false;
        body.clear();
        PutString(&body, a);
        if (!client->Call(29, body, &code)) return false;
        if (code == 0 && (!reply.Counted(&t1) || !reply.Counted(&t2))) return false;
        std::printf("service %s: type %s version %s\n", a.c_str(), t1.c_str(), t2.c_str());
      } else {
        body = {0, 0};
        const std::vector<uint8_t> list = NameListBlock(4, a);
        body.insert(body.end(), list.begin(), list.end());
        if (!client->Call(17, body, &code)) return false;
        std::printf("excluded %s: %s\n", a.c_str(), code == 0xFFFDFFF7 ? "yes" : code == 0 ? "no" : "?");
        // This code is the answer "yes" and not a failure, so it is cleared. An unknown code
        // prints "?" and stays set, which ends the run below.
        if (code == 0xFFFDFFF7) code = 0;
      }
    } else if (command == "types" || command == "selections" || command == "options") {
      const uint16_t fn = command == "types" ? 14 : command == "selections" ? 15 : 28;
      const int top = command == "options" ? 23 : 31;
      // The numbers are probed one by one: types 0 to 31, selections 1 to 31, options 0 to 23. A
      // number the agent refuses is passed over, and one with an empty text is read but not
      // printed.
      for (int n = command == "selections" ? 1 : 0; n <= top; ++n) {
        if (!client->Call(fn, {static_cast<uint8_t>(n)}, &code)) return false;
        if (code != 0) continue;
        uint32_t required, disallowed;
        // The reply's form depends on the function: 14 puts two 32-bit words before the text, and
        // 15 adds a second text. For the others t2 stays empty and prints as nothing.
        if (fn == 14 && (!reply.U32(&required) || !reply.U32(&disallowed))) return false;
        if (!reply.Counted(&t1) || (fn == 15 && !reply.Counted(&t2))) return false;
        if (!t1.empty()) std::printf("%s %d: %s%s%s\n", command.c_str(), n, t1.c_str(),
                                     fn == 15 ? " / " : "", t2.c_str());
      }
      // The last number probed may have been a refused one, and its code must not fail the
      // command.
      code = 0;
    } else if (command == "unsupported") {
      uint32_t backup, restore;
      if (!client->Call(31, {}, &code) || (code == 0 && (!reply.U32(&backup) || !reply.U32(&restore))))
        return false;
      if (code == 0) std::printf("unsupported backup 0x%08X restore 0x%08X\n", backup, restore);
    } else if (command == "error") {
      if (!arg(&a)) return false;
      Put32(&body, static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 0)));
      if (!client->Call(16, body, &code) || (code == 0 && !reply.Counted(&t1))) return false;
      std::printf("error %s: %s\n", a.c_str(), t1.c_str());
    } else if (command == "backup") {
      std::string file;
      if (!arg(&a) || !arg(&file)) return false;
      FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) {
        std::fprintf(stderr, "kelos2cli: cannot write %s\n", file.c_str());
        return false;
      }
      body = {0, 0};
      const std::vector<uint8_t> list = NameListBlock(4, a);
      body.insert(body.end(), list.begin(), list.end());
      // Two zeros stand where the scan command puts its 64-byte control block, and four where the
      // selection list would be.
      body.insert(body.end(), {0, 0, 0, 0, 0, 0});  // no scan control, no selection list
      uint32_t seq = 0, sets = 0;
      uint64_t total = 0;
      if (!client->Call(2, body, &code)) return false;
      if (code == 0 && !reply.U32(&seq)) return false;
      // At the top of a pass the reply is half read: its sequence is gone and its name list comes
      // next. This holds for the first reply, read above, and for the later ones, whose sequence
      // is read at the bottom.
      while (code == 0) {
        std::vector<uint8_t> names;
        if (!reply.Block(&names)) return false;
        const std::string name = FirstName(names);
        std::vector<uint8_t> q;
        Put32(&q, seq);
        Put32(&q, 0);
        uint32_t handle = 0;
        if (!client->Call(6, q, &code)) return false;
        if (code == 0 && !reply.U32(&handle)) return false;
        // The record is gathered whole in memory because its length stands before it in the file
        // and is not known until the last read.
        std::vector<uint8_t> record;
        while (code == 0) {
          std::vector<uint8_t> r;
          Put32(&r, handle);
          Put32(&r, 16384);
          uint32_t got = 0, raw = 0;
          std::vector<uint8_t> bytes;
          if (!client->Call(10, r, &code)) return false;
          if (code != 0) break;
          if (!reply.U32(&got)) return false;
          // A successful read of 0 bytes is the end of the data set and leaves the code at 0,
          // which lets the record be written.
          if (got == 0) break;
          // Function 10 has announced got bytes, and 0xF003 fetches them. It carries neither
          // handle nor count, so it relies on the call just before it. Its own code, raw, is not
          // looked at.
          if (!client->Call(0xF003, {}, &raw) || !client->Receive(got, &bytes)) return false;
          record.insert(record.end(), bytes.begin(), bytes.end());
        }
        if (!CloseDataSet(client, handle)) return false;
        // A data set that failed is reported and left out of the file, and the scan moves on to
        // the next one.
        if (code != 0) {
          std::fprintf(stderr, "kelos2cli: %s: 0x%08X\n", name.c_str(), code);
        } else {
          uint8_t n[4];
          // Name length, name, record length, record: the order in which Restore() reads them
          // back.
          StoreLe32(n, static_cast<uint32_t>(name.size()));
          std::fwrite(n, 1, 4, out);
          std::fwrite(name.data(), 1, name.size(), out);
          StoreLe32(n, static_cast<uint32_t>(record.size()));
          std::fwrite(n, 1, 4, out);
          std::fwrite(record.data(), 1, record.size(), out);
          ++sets;
          total += record.size();
          std::printf("  %-40s %10zu record bytes\n", name.c_str(), record.size());
        }
        std::vector<uint8_t> next;
        Put32(&next, seq);
        // A word of 0 asks for the name list alone; the scan command sends 1 here and gets an info
        // block in front of it.
        next.insert(next.end(), {0, 0});
        if (!client->Call(3, next, &code)) return false;
        if (code == 0) {
          uint32_t same;
          // The sequence comes again with each further data set. It is not needed, but it stands
          // before the name list.
          if (!reply.U32(&same)) return false;
        }
      }
      std::fclose(out);
      std::printf("backup %s: %u data sets, %llu record bytes into %s\n", a.c_str(), sets,
                  static_cast<unsigned long long>(total), file.c_str());
      // The loop runs until a code stops it, and this one means that the scan has no more data
      // sets.
      if (code == 0xFFFDFFD1) code = 0;
    } else if (command == "delete" || command == "rename" || command == "archive") {
      std::string name, new_name;
      if (!arg(&name) || (command == "rename" && !arg(&new_name))) return false;
      uint32_t seq = 0;
      if (!ScanFirst(client, name, &seq, &code)) return false;
      if (code == 0) {
        std::vector<uint8_t> body;
        Put32(&body, seq);
        if (command == "delete") {
          if (!client->Call(18, body, &code)) return false;
        } else if (command == "rename") {
          // The same name space number, 4, that NameListBlock() is given for the scan.
          Put32(&body, 4);
          PutString(&body, new_name);
          if (!client->Call(8, body, &code)) return false;
        } else {
          Put32(&body, 0);
          uint32_t handle = 0;
          // Marking takes a handle and not the scan's sequence, so the data set is opened first.
          // It is closed again below even when function 9 refuses.
          if (!client->Call(6, body, &code) || (code == 0 && !reply.U32(&handle))) return false;
          if (code == 0) {
            std::vector<uint8_t> set;
            Put32(&set, handle);
            Put32(&set, 1);
            Put32(&set, 0);
            if (!client->Call(9, set, &code)) return false;
          }
          if (!CloseDataSet(client, handle)) return false;
        }
      }
      // Runs after a refused operation too, so the scan does not stay open when the command fails.
      if (!ScanEnd(client, seq)) return false;
      std::printf("%s %s: 0x%08X\n", command.c_str(), name.c_str(), code);
    } else if (command == "restore") {
      std::string file, target;
      if (!arg(&file) || !arg(&target)) return false;
      uint32_t piece = 16384;
      // PIECE is recognised by its leading digit. As no command starts with one, in "restore F
      // E:RESTORE scan C:DIR" the word scan is left for the next pass.
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
        piece = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        if (piece == 0 || piece > 65535) return false;
      }
      uint32_t failed = 0;
      if (!Restore(client, file, target, piece, &failed)) return false;
      // Refused data sets do not stop the restore, but a single one makes the command fail, and
      // the message below then shows 0x00000001.
      code = failed == 0 ? 0 : 1;
    } else if (command == "scan") {
      if (!arg(&a)) return false;
      bool no_subdirs = i + 1 < argc && std::strcmp(argv[i + 1], "subdirs-off") == 0;
      // The word is looked at first and consumed only when it matches; otherwise it is the next
      // command.
      if (no_subdirs) ++i;
      // The leading 1 asks for an info block before the name list in the replies; the size printed
      // below comes from it.
      body = {1, 0};
      const std::vector<uint8_t> list = NameListBlock(4, a);
      body.insert(body.end(), list.begin(), list.end());
      std::vector<uint8_t> control(64, 0);
      // The block starts with the same pair of size words as a name list: 64 for the whole and 62
      // for the whole less two bytes.
      control[0] = 64;
      control[2] = 62;
      control[4] = no_subdirs ? 1 : 0;
      body.insert(body.end(), control.begin(), control.end());
      body.insert(body.end(), {0, 0, 0, 0});  // no selection list
      if (!client->Call(2, body, &code)) return false;
      uint32_t seq = 0;
      std::printf("scan %s:\n", a.c_str());
      while (code == 0) {
        std::vector<uint8_t> info, names;
        // seq is 0 only before the first reply has been read. In later passes the repeated
        // sequence has already been taken at the bottom of the loop.
        if (seq == 0 && !reply.U32(&seq)) return false;
        if (!reply.Block(&info) || !reply.Block(&names)) return false;
        // The size is the four bytes at offsets 14 to 17, so a block shorter than 18 bytes has
        // none and shows 0.
        const uint32_t size = info.size() >= 18 ? LoadLe32(info.data() + 14) : 0;
        std::printf("  %-40s %10u bytes\n", FirstName(names).c_str(), size);
        std::vector<uint8_t> q;
        Put32(&q, seq);
        q.insert(q.end(), {1, 0});
        if (!client->Call(3, q, &code)) return false;
        if (code == 0) {
          uint32_t same;
          if (!reply.U32(&same)) return false;
        }
      }
      if (code == 0xFFFDFFD1) code = 0;
    } else {
      std::fprintf(stderr, "kelos2cli: unknown command %s\n", command.c_str());
      return false;
    }
    if (!ok) return false;
    // A code still set here ends the run, and the commands after it are not tried. Branches that
    // finish on an expected nonzero code therefore clear it first.
    if (code != 0) {
      std::fprintf(stderr, "kelos2cli: %s: 0x%08X\n", command.c_str(), code);
      return false;
    }
  }
  return true;
}

int ListAgents(const std::string& server) {
  const auto entries = kel::netware::ReadRegistrations(
      kel::netware::RegistrationDirectory(kel::CurrentMachine()->network_dir(), server));
  for (const auto& e : entries)
    std::printf("%-20s %-6s %-6s %s\n", e.workstation.c_str(), e.target_type.c_str(),
                e.version.c_str(), Hex(e.address, 12).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1], target = argv[2], command = argv[3];
  if (mode == "--server") return command == "agents" && argc == 4 ? ListAgents(target) : Usage();
  if (mode != "--agent") return Usage();

  uint8_t address[12];
  if (!kel::tools::Os2AgentClient::ResolveAgent(target, address)) {
    std::fprintf(stderr, "kelos2cli: no agent named %s\n", target.c_str());
    return 1;
  }
  kel::tools::Os2AgentClient client;
  if (!client.Connect(address)) {
    std::fprintf(stderr, "kelos2cli: %s (%s) cannot be reached\n", target.c_str(),
                 Hex(address, 12).c_str());
    return 1;
  }
  if (command == "negotiate" && argc == 4) {
    uint32_t code = 0;
    std::vector<uint8_t> size;
    // The buffer size is received whatever the code is, so both are printed even for a refusal.
    if (!client.Call(0xF008, {}, &code) || !client.Receive(4, &size)) {
      std::fprintf(stderr, "kelos2cli: no answer\n");
      return 1;
    }
    std::printf("0x%08X %u\n", code, LoadLe32(size.data()));
    return code == 0 ? 0 : 1;
  }
  if (command == "call" && (argc == 5 || argc == 6)) {
    const unsigned long function = std::strtoul(argv[4], nullptr, 0);
    std::vector<uint8_t> body;
    // Checked before the cast to 16 bits, which would turn 0x10002 into function 2.
    if (function > 0xFFFF || (argc == 6 && !ParseHex(argv[5], &body))) return Usage();
    uint32_t code = 0;
    if (!client.Call(static_cast<uint16_t>(function), body, &code)) {
      std::fprintf(stderr, "kelos2cli: no answer\n");
      return 1;
    }
    std::printf("0x%08X\n", code);
    return code == 0 ? 0 : 1;
  }
  // Other words go to RunCommands(), starting with argv[3]. That includes "negotiate" or "call"
  // with a wrong number of arguments, which it reports as unknown commands.
  return RunCommands(&client, argc, argv, 3) ? 0 : 1;
}
