/*
 * These tests hand raw request bodies to DispatchWith, with a recording fake in place of the
 * agent's operations, and check both sides of each request: the call that reached the fake and the
 * exact bytes of the reply. Dispatch builds a new session around every body, so no state passes
 * from one request to the next. Numbers travel low byte first in both directions. One table covers
 * requests that are carried out or answered as not supported, two short tests cover a missing scan
 * record and a failed operation, and the last table covers bodies too short for their own counts.
 */
#include "os2agent/dispatcher.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace os2agent {
namespace {

using Bytes = std::vector<uint8_t>;

// Records each call as a line and answers fixed results.
class RecordingOperations : public AgentOperations {
 public:
  // The tests compare this whole vector, so a call made twice or to the wrong operation fails as
  // clearly as a wrong argument.
  std::vector<std::string> calls;
  // What the overridden operations return. 0 is success; a test sets another value to see how the
  // dispatcher answers a failure.
  uint32_t code = 0;

  // The bars show where each string ended. The table's connect body stops right after "PWD", so
  // that string ends only at the NUL Dispatch puts behind the body.
  uint32_t Connect(SessionContext*, const char* t, const char* u, const char* p) override {
    calls.push_back(std::string("connect ") + t + "|" + u + "|" + p);
    return code;
  }
  uint32_t Release(SessionContext*) override { return Record("release"); }
  // Each list entry adds its name space type, selection type and name, as in "restore 1 0
  // 4/5/C:D". A null list adds nothing, which is how the table recognises a block whose first word
  // is 0.
  uint32_t SetRestoreOptions(SessionContext*, uint16_t crc, uint16_t no_check,
                             const std::vector<SelectionEntry>* list) override {
    std::string line = "restore " + std::to_string(crc) + " " + std::to_string(no_check);
    if (list)
      for (const auto& e : *list)
        line += " " + std::to_string(e.name_space_type) + "/" + std::to_string(e.selection_type) +
                "/" + e.name;
    return Record(line);
  }
  // Adding to the caller's sequence, rather than setting it, shows that the request's value came
  // in and the changed one went out. The resource scan below does the same: 5 in the body comes
  // back as 6.
  uint32_t ScanTargetServiceName(SessionContext*, uint32_t* seq, const char* pattern,
                                 std::string* name) override {
    *seq += 1;
    *name = "WS1";
    return Record(std::string("name ") + pattern);
  }
  uint32_t ScanTargetServiceResource(SessionContext*, uint32_t* seq, std::string* name) override {
    *seq += 1;
    *name = "C:";
    return Record("resource");
  }
  // The two masks get different values so that a reply with them swapped fails.
  uint32_t GetTargetTypeString(SessionContext*, uint8_t n, std::string* text, uint32_t* req,
                               uint32_t* dis) override {
    *text = "T";
    *req = 1;
    *dis = 2;
    return Record("type " + std::to_string(n));
  }
  uint32_t GetTargetSelectionTypeStr(SessionContext*, uint8_t n, std::string* a,
                                     std::string* b) override {
    *a = "A";
    *b = "B";
    return Record("selection " + std::to_string(n));
  }
  uint32_t ConvertTSAError(SessionContext*, uint32_t c, std::string* text) override {
    *text = "E";
    return Record("error " + std::to_string(c));
  }
  // The sequence is replaced, not advanced, so the reply must carry the value the operation left
  // and not the 0 of the request.
  uint32_t ScanSupportedNameSpaces(SessionContext*, uint32_t* seq, const char* r, int32_t* type,
                                   std::string* name) override {
    *seq = 0xFFFFFFFF;
    *type = 4;
    *name = "OS/2";
    return Record(std::string("namespaces ") + r);
  }
  uint32_t BuildResourceList(SessionContext*) override { return Record("build"); }
  uint32_t CatDataSetName(SessionContext*, uint32_t type, const char* n, const char* t,
                          uint16_t p, std::string* out) override {
    *out = "C:X";
    return Record("cat " + std::to_string(type) + " " + n + "|" + t + " " + std::to_string(p));
  }
  // The reply holds the count before each of the two lists: 2, then 0 and 2, then 2 again, then 1
  // and 0, all as 16-bit words.
  uint32_t ParseDataSetName(SessionContext*, uint32_t, const char* n, uint16_t* count,
                            std::vector<uint16_t>* names, std::vector<uint16_t>* seps) override {
    *count = 2;
    *names = {0, 2};
    *seps = {1, 0};
    return Record(std::string("parse ") + n);
  }
  uint32_t SeparateDataSetName(SessionContext*, uint32_t, const char* n, std::string* parent,
                               std::string* child) override {
    // Either pointer may be null: the request's two flag words say which parts are wanted. With
    // both words 0 the line has neither " p" nor " c", and the reply is the completion code alone.
    if (parent) *parent = "P";
    if (child) *child = "C";
    return Record(std::string("separate ") + n + (parent ? " p" : "") + (child ? " c" : ""));
  }
  // Nine different values pin the order and width of the reply's fields: 1 to 7 go out as 32-bit
  // numbers, then 8 and 512 as 16-bit words, 512 being the bytes 0, 2.
  uint32_t GetTargetResourceInfo(SessionContext*, char* r, ResourceInfo* info) override {
    *info = ResourceInfo{1, 2, 3, 4, 5, 6, 7, 8, 512};
    return Record(std::string("info ") + r);
  }
  uint32_t GetNameSpaceTypeInfo(SessionContext*, uint32_t t, uint16_t* rev, std::string* a,
                                std::string* b) override {
    *rev = 0;
    *a = ":";
    *b = "/";
    return Record("nsinfo " + std::to_string(t));
  }
  uint32_t GetOpenModeOptionString(SessionContext*, uint8_t n, std::string* text) override {
    *text = "O";
    return Record("option " + std::to_string(n));
  }
  uint32_t GetTargetServiceType(SessionContext*, const char* n, std::string* type,
                                std::string* version) override {
    *type = "OS2";
    *version = "v2.0";
    return Record(std::string("service ") + n);
  }
  uint32_t GetUnsupportedOptions(SessionContext*, uint32_t* b, uint32_t* r) override {
    *b = 0x18;
    *r = 6;
    return Record("unsupported");
  }
  uint32_t NormalizeDataSetName(SessionContext*, const char* n, uint32_t type, uint16_t p,
                                uint16_t w, std::string* out) override {
    *out = "N";
    // The two flags are written without a space between them, so is_parent 1 and wildcards 1 read
    // "11".
    return Record("normalize " + std::string(n) + " " + std::to_string(type) + " " +
                  std::to_string(p) + std::to_string(w));
  }

  // Fills in the sequence and the result blocks, then records which optional blocks arrived. A
  // null control or selection is recorded as "none". A control that is present must have at least
  // five bytes, because byte 4 is recorded: it is the first byte after the block's two leading
  // words, the 9 in "control 64:9".
  uint32_t ScanDataSetBegin(SessionContext*, int32_t ns, const std::string& name,
                            const uint8_t* control, uint32_t control_size,
                            const std::vector<SelectionEntry>* selection, bool want,
                            uint32_t* seq, ScanResult* result) override {
    *seq = 7;
    // In these sample blocks the first word equals the block's whole size, 3 bytes here and 2 for
    // the information. The expected replies hold them byte for byte, information before names.
    result->names = {3, 0, 0xAA};
    if (want && with_information) result->information = {2, 0};
    std::string line = "begin " + std::to_string(ns) + " " + name + " control " +
                       (control ? std::to_string(control_size) + ":" + std::to_string(control[4])
                                : std::string("none")) +
                       " selection " + (selection ? std::to_string(selection->size()) : "none") +
                       (want ? " want" : "");
    return Record(line);
  }
  // Leaves the sequence as it came, so the 7 in the expected reply is the request's own value sent
  // back.
  uint32_t ScanNextDataSet(SessionContext*, uint32_t* seq, bool want, ScanResult* result) override {
    result->names = {3, 0, 0xBB};
    if (want && with_information) result->information = {2, 0};
    return Record("next " + std::to_string(*seq) + (want ? " want" : ""));
  }
  uint32_t ScanDataSetEnd(SessionContext*, uint32_t* seq) override {
    // The old value is kept because the sequence is zeroed before the line is recorded; without it
    // every line would read "end 0".
    const uint32_t was = *seq;
    *seq = 0;
    return Record("end " + std::to_string(was));
  }
  uint32_t IsDataSetExcluded(SessionContext*, uint16_t parent, const std::string& name) override {
    return Record("excluded " + std::to_string(parent) + " " + name);
  }
  // The sequence is passed by pointer and left alone, and unlike the reply to a delete, this reply
  // must send it back after the completion code.
  uint32_t ReturnToParent(SessionContext*, uint32_t* seq) override {
    return Record("parent " + std::to_string(*seq));
  }
  uint32_t DeleteDataSet(SessionContext*, uint32_t seq) override {
    return Record("delete " + std::to_string(seq));
  }
  uint32_t RenameDataSet(SessionContext*, uint32_t seq, uint32_t ns, const char* name) override {
    return Record("rename " + std::to_string(seq) + " " + std::to_string(ns) + " " + name);
  }
  // The mode is recorded in decimal: the body bytes 2, 1, 0, 0 are 0x0102, so the line ends in
  // 258.
  uint32_t OpenDataSetForBackup(SessionContext*, uint32_t seq, uint32_t mode, uint32_t* h) override {
    *h = 5;
    return Record("open " + std::to_string(seq) + " " + std::to_string(mode));
  }
  // Records the count after the dispatcher has limited it: the table asks for 65536 bytes and
  // expects 16384 here. The reply carries the 3 set as bytes read, not the count.
  uint32_t ReadDataSet(SessionContext*, uint32_t h, uint32_t count, uint32_t* got) override {
    *got = 3;
    return Record("read " + std::to_string(h) + " " + std::to_string(count));
  }
  uint32_t SetArchiveStatus(SessionContext*, uint32_t h, uint32_t set) override {
    return Record("archive " + std::to_string(h) + " " + std::to_string(set));
  }
  uint32_t CloseDataSet(SessionContext*, uint32_t* h) override {
    return Record("close " + std::to_string(*h));
  }
  // Cleared to act as an operation that was asked for scan information but has none: the
  // information block then stays empty.
  bool with_information = true;

 private:
  // The operations set their outputs before they return through here, so with a failing code the
  // outputs are still filled. That lets the failure test prove that the dispatcher leaves them out
  // of the reply.
  uint32_t Record(const std::string& line) {
    calls.push_back(line);
    return code;
  }
};

// Runs one request body through the dispatcher with a request buffer of exactly the body and
// its NUL (so ASan sees any read past it) and answers the reply bytes.
Bytes Dispatch(RecordingOperations* ops, uint16_t function, const Bytes& body) {
  // Zero-initialised, so whatever is not set below, such as any count of stored raw data, starts
  // at 0.
  SessionContext s{};
  s.request_buffer = static_cast<uint8_t*>(std::malloc(body.size() + 1));
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (!body.empty()) std::memcpy(s.request_buffer, body.data(), body.size());
  s.request_buffer[body.size()] = 0;
  s.request_length = static_cast<uint32_t>(body.size());
  uint8_t reply[512];
  s.reply_buffer = s.reply_cursor = reply;
  s.reply_capacity = sizeof reply;
  // The first four bytes belong to the completion code and the function's fields follow them. The
  // array is not initialised, so the code has to be written even when it is 0.
  s.reply_length = 4;
  s.data_capacity = 16384;
  // The result is 0 for refused and failed requests too, since their code travels in the reply.
  // EXPECT is needed here: an ASSERT returns without a value and does not compile in a function
  // that returns Bytes.
  EXPECT_EQ(DispatchWith(ops, &s, function), 0u);
  std::free(s.request_buffer);
  // The reply is copied out because the array and the session end with this function.
  return Bytes(reply, reply + s.reply_length);
}

// Adds no NUL; the bodies spell it out as {0} so that a case can also leave it off.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Joins byte groups. A braced group lists its bytes, so {4, 0} is the word 4, while Bytes(64, 0)
// in parentheses is 64 zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Strings in a reply are a count word that includes the NUL, the text and the NUL: "WS1" is 4, 0,
// W, S, 1, 0. Names inside a selection list are counted without it, so "C:D" has 3. A list's N
// counts its own word but not W: the 17 bytes of the "C:D" entry give N = 19.
TEST(DispatcherTest, EveryFunctionTakesItsFieldsAndAnswersInOrder) {
  struct Case {
    uint16_t function;
    Bytes body;
    // Empty when no operation may be called, as for function numbers that are not supported.
    std::string call;
    Bytes reply;
  } cases[] = {
      {0, Cat({{4, 0}, Str("WS1"), {0}, {5, 0}, Str("FRED"), {0}, {3, 0}, Str("PWD")}),
       "connect WS1|FRED|PWD", {0, 0, 0, 0}},  // the last text lacks its NUL
      {1, {}, "release", {0, 0, 0, 0}},
      {12, Cat({{0, 0, 0, 0}, Str("*"), {0}}), "name *",
       Cat({{0, 0, 0, 0}, {1, 0, 0, 0}, {4, 0}, Str("WS1"), {0}})},
      {13, {5, 0, 0, 0}, "resource", Cat({{0, 0, 0, 0}, {6, 0, 0, 0}, {3, 0}, Str("C:"), {0}})},
      {14, {7}, "type 7", Cat({{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {2, 0}, Str("T"), {0}})},
      {15, {2}, "selection 2", Cat({{0, 0, 0, 0}, {2, 0}, Str("A"), {0}, {2, 0}, Str("B"), {0}})},
      {16, {0xD7, 0xFF, 0xFD, 0xFF}, "error 4294836183",
       Cat({{0, 0, 0, 0}, {2, 0}, Str("E"), {0}})},
      {20, Cat({{0, 0, 0, 0}, Str("C:"), {0}}), "namespaces C:",
       Cat({{0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {4, 0, 0, 0}, {5, 0}, Str("OS/2"), {0}})},
      {21, {}, "build", {0, 0, 0, 0}},
      {22, Cat({{4, 0, 0, 0}, {1, 0}, {3, 0}, Str("C:"), {0}, Str("DIR"), {0}}), "cat 4 C:|DIR 1",
       Cat({{0, 0, 0, 0}, {4, 0}, Str("C:X"), {0}})},
      {23, Cat({{4, 0, 0, 0}, Str("C:A"), {0}}), "parse C:A",
       {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 2, 0, 1, 0, 0, 0}},
      {24, Cat({{4, 0, 0, 0}, {0, 0}, {0, 0}, Str("C:A")}), "separate C:A", {0, 0, 0, 0}},
      {24, Cat({{4, 0, 0, 0}, {1, 0}, {1, 0}, Str("C:A")}), "separate C:A p c",
       Cat({{0, 0, 0, 0}, {2, 0}, Str("P"), {0}, {2, 0}, Str("C"), {0}})},
      {25, Cat({Str("c:"), {0}}), "info c:",
       {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,
        7, 0, 0, 0, 8, 0, 0, 2}},
      {26, {4, 0, 0, 0}, "nsinfo 4", Cat({{0, 0, 0, 0}, {0, 0}, {2, 0}, Str(":"), {0}, {2, 0}, Str("/"), {0}})},
      {28, {1}, "option 1", Cat({{0, 0, 0, 0}, {2, 0}, Str("O"), {0}})},
      {29, Cat({Str("WS1"), {0}}), "service WS1",
       Cat({{0, 0, 0, 0}, {4, 0}, Str("OS2"), {0}, {5, 0}, Str("v2.0"), {0}})},
      {31, {}, "unsupported", {0, 0, 0, 0, 0x18, 0, 0, 0, 6, 0, 0, 0}},
      {34, Cat({{4, 0, 0, 0}, {1, 0}, {1, 0}, {0, 0}, Str("c:x"), {0}}), "normalize c:x 4 11",
       Cat({{0, 0, 0, 0}, {2, 0}, Str("N"), {0}})},
      // A selection list block: W (any nonzero; rewritten), N = 19, one entry "C:D".
      {5,
       Cat({{1, 0}, {0, 0}, {99, 0}, {19, 0}, {1}, {0}, {4, 0, 0, 0}, {5, 0, 0, 0}, {0}, {3, 0},
            Str("C:D"), {0}}),
       "restore 1 0 4/5/C:D", {0, 0, 0, 0}},
      {5, Cat({{0, 0}, {1, 0}, {0, 0}, {9, 9}}), "restore 0 1", {0, 0, 0, 0}},  // W = 0: absent
      // ScanDataSetBegin: a one-name list (W, N = 18, "C:"), a scan control whose N is 0 (absent:
      // the third block starts 2 bytes on), no selection list.
      {2,
       Cat({{0, 0}, {0, 0}, {18, 0}, {1}, {0}, {4, 0, 0, 0}, {0, 0, 0, 0}, {0}, {2, 0}, Str("C:"),
            {0}, {0, 0}, {0, 0}, {0, 0}}),
       "begin 4 C: control none selection none", Cat({{0, 0, 0, 0}, {7, 0, 0, 0}, {3, 0, 0xAA}})},
      // With a scan control of 70 bytes only its first 64 are taken; scan information wanted.
      {2,
       Cat({{1, 0}, {0, 0}, {18, 0}, {1}, {0}, {4, 0, 0, 0}, {0, 0, 0, 0}, {0}, {2, 0}, Str("C:"),
            {0}, {0, 0}, {68, 0}, {9, 0, 0, 0}, Bytes(64, 0), {0, 0}, {0, 0}}),
       "begin 4 C: control 64:9 selection none want",
       Cat({{0, 0, 0, 0}, {7, 0, 0, 0}, {2, 0}, {3, 0, 0xAA}})},
      {3, {7, 0, 0, 0, 0, 0}, "next 7", Cat({{0, 0, 0, 0}, {7, 0, 0, 0}, {3, 0, 0xBB}})},
      {4, {7, 0, 0, 0}, "end 7", {0, 0, 0, 0}},
      // IsDataSetExcluded's block is N + 2 bytes long, whatever its first word says.
      {17, Cat({{1, 0}, {0, 0}, {19, 0}, {1}, {0}, {4, 0, 0, 0}, {0, 0, 0, 0}, {0}, {3, 0},
                Str("C:D"), {0}}),
       "excluded 1 C:D", {0, 0, 0, 0}},
      {19, {9, 0, 0, 0}, "parent 9", {0, 0, 0, 0, 9, 0, 0, 0}},
      {18, {9, 0, 0, 0}, "delete 9", {0, 0, 0, 0}},
      {6, {9, 0, 0, 0, 0x02, 0x01, 0, 0}, "open 9 258", {0, 0, 0, 0, 5, 0, 0, 0}},
      {10, {5, 0, 0, 0, 0, 0, 1, 0}, "read 5 16384", {0, 0, 0, 0, 3, 0, 0, 0}},  // clamped
      {9, {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "archive 5 1", {0, 0, 0, 0}},
      {27, {5, 0, 0, 0}, "close 5", {0, 0, 0, 0}},
      {8, Cat({{9, 0, 0, 0}, {4, 0, 0, 0}, Str("NEW.TXT"), {0}}), "rename 9 4 NEW.TXT", {0, 0, 0, 0}},
      {30, {1, 2, 3}, "", {0xB9, 0xFF, 0xFD, 0xFF}},
      {0xF00F, {}, "", {0xB9, 0xFF, 0xFD, 0xFF}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so calls holds only what this request caused.
    RecordingOperations ops;
    EXPECT_EQ(Dispatch(&ops, c.function, c.body), c.reply) << "function " << c.function;
    // An empty call stands for no calls at all, not for one call with an empty line.
    EXPECT_EQ(ops.calls, c.call.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.call})
        << "function " << c.function;
  }
}

// The body's last word, 1, asks for information. The reply must then keep its place with a zero
// word before the names; when nothing is asked for, as in the table above, there is no such word.
TEST(DispatcherTest, WantedScanInformationWithoutARecordIsAZeroWord) {
  RecordingOperations ops;
  ops.with_information = false;
  EXPECT_EQ(Dispatch(&ops, 3, {7, 0, 0, 0, 1, 0}),
            Cat({{0, 0, 0, 0}, {7, 0, 0, 0}, {0, 0}, {3, 0, 0xBB}}));
}

// The fake still sets the sequence to 1 and the name to "C:", yet the reply must be just the four
// bytes of the code.
TEST(DispatcherTest, AFailedOperationAnswersItsCodeAlone) {
  RecordingOperations ops;
  ops.code = 0xFFFDFFE7;
  EXPECT_EQ(Dispatch(&ops, 13, {0, 0, 0, 0}), (Bytes{0xE7, 0xFF, 0xFD, 0xFF}));
}

// In the function 5 case with N = 10, the list's 12 bytes exactly fill the rest of the body, but
// its entry breaks off inside the second 32-bit number. The block and each entry in it therefore
// need their own check.
TEST(DispatcherTest, FieldsPastTheBodyAreRefusedUnread) {
  struct Case {
    uint16_t function;
    Bytes body;
  } cases[] = {
      {0, {4, 0, 'W', 'S'}},                       // first count past the end
      {0, Cat({{1, 0}, Str("W"), {9, 0}})},          // second count past the end
      {5, {0, 0, 0, 0}},                           // no room for the block's words
      {5, Cat({{0, 0}, {0, 0}, {1, 0}, {40, 0}, {1, 0}})},  // block longer than the body
      {5, Cat({{0, 0}, {0, 0}, {1, 0}, {10, 0}, {1}, {0}, {4, 0, 0, 0}, {5, 0}})},  // entry past it
      {12, {0, 0, 0}},
      {14, {}},
      {16, {1, 2}},
      {22, Cat({{4, 0, 0, 0}, {0, 0}, {200, 0}, Str("C:"), {0}})},  // L past the body
      {22, Cat({{4, 0, 0, 0}, {0, 0}, {2, 0}, Str("C:DIR"), {0}})},  // name longer than L
      {24, {4, 0, 0, 0, 1, 0}},
      {26, {4, 0}},
      {34, {4, 0, 0, 0, 1, 0, 1, 0}},
      {2, {0, 0, 0, 0, 30, 0}},                    // the name list runs past the body
      {2, Cat({{0, 0}, {0, 0}, {18, 0}, {1}, {0}, {4, 0, 0, 0}, {0, 0, 0, 0}, {0}, {2, 0},
               Str("C:"), {0}, {0, 0}, {90, 0}})},  // the scan control runs past it
      {2, Cat({{0, 0}, {0, 0}, {18, 0}, {1}, {0}, {4, 0, 0, 0}, {0, 0, 0, 0}, {0}, {9, 0},
               Str("C:"), {0}, {0, 0}, {0, 0}})},  // the name runs past its list
      {3, {7, 0, 0, 0}},
      {17, {1, 0, 0, 0}},
      {8, {9, 0, 0, 0, 4, 0}},
      {18, {9, 0}},
      {7, {0, 0, 0, 0, 0, 0, 0, 0}},                                  // no name-list word
      {7, Cat({{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0}, {40, 0}, {1, 0}})},  // the list runs past it
      {11, {1, 0, 0, 0, 5, 0, 0, 0}},  // a count beyond what RAW_DATA_IN stored
  };
  for (const Case& c : cases) {
    RecordingOperations ops;
    // Several cases share a function number, so the body size is printed to tell them apart.
    EXPECT_EQ(Dispatch(&ops, c.function, c.body), (Bytes{0xDD, 0xFF, 0xFD, 0xFF}))
        << "function " << c.function << " body " << c.body.size();
    // The refusal has to come before the operation is called; a correct reply alone would not show
    // that.
    EXPECT_TRUE(ops.calls.empty()) << "function " << c.function;
  }
}

}  // namespace
}  // namespace os2agent
