// kelrsf: builds a message database (HOLFNDX.RSF and HOLFDAT.RSF) from its text source.
//
//   kelrsf SOURCE DIRECTORY
//
// Source lines (numbers in C notation, texts in double quotes with \n, \t, \" and \\):
//   stamp 4.0a                                        the version stamp (type -1, ID 1)
//   text TYPE ID "text"                               a text record, stored with its terminator
//   header CODE SEVERITY CATEGORY DESCRIPTION RECOMMENDATION   a message header (type 16)
//   severity ID TITLE CLASS DIALOG LOG ALTERNATE      a severity record (type 8)
//   choice ID LABEL VALUE NEXT                        a choice record (type 5)
//   marker TYPE ID                                    a record whose presence is all that counts
// '#' begins a comment line. An existing database in DIRECTORY is replaced.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/base/path_record.h"
#include "corelib/db/ct_engine.h"
#include "corelib/errors/error_object.h"
#include "corelib/errors/resource_file.h"
#include "platform/win32/crt/crt.h"

namespace {

using namespace corelib;

void Put16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Number(std::istringstream& in, uint32_t* value) {
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  long long v = std::strtoll(word.c_str(), &end, 0);
  if (*end != '\0') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool Quoted(std::istringstream& in, std::string* text) {
  in >> std::ws;
  if (in.get() != '"') return false;
  text->clear();
  for (int c = in.get(); c != EOF; c = in.get()) {
    if (c == '"') return true;
    if (c == '\\') {
      c = in.get();
      c = c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    text->push_back(static_cast<char>(c));
  }
  return false;
}

std::string Fail(ErrorObject* error) {
  char code[kCodeTextSize];
  std::string text = EH_FormatCode(EH_LastInChain(error), code);
  EH_Free(error);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelrsf SOURCE DIRECTORY\n");
    return 2;
  }
  std::ifstream source(argv[1]);
  if (!source) {
    std::fprintf(stderr, "kelrsf: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string directory;
  if (!kel::crt::DrivePathOfHostPath(argv[2], &directory)) {
    std::fprintf(stderr, "kelrsf: %s lies on no drive of this machine\n", argv[2]);
    return 2;
  }
  // Every record first, so that the stamp goes in with the files and a bad line writes nothing.
  struct Record {
    int16_t type;
    uint32_t id;
    std::vector<uint8_t> data;
  };
  std::vector<Record> records;
  std::string stamp = "4.0a";
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    uint32_t v[6] = {};
    bool ok = true;
    Record r{0, 0, {}};
    if (word == "stamp") {
      ok = static_cast<bool>(in >> stamp) && stamp.size() < 6;
    } else if (word == "text") {
      std::string text;
      ok = Number(in, &v[0]) && Number(in, &v[1]) && Quoted(in, &text);
      r = Record{static_cast<int16_t>(v[0]), v[1], std::vector<uint8_t>(text.begin(), text.end())};
      r.data.push_back(0);
    } else if (word == "header") {
      for (int i = 0; i < 5 && ok; ++i) ok = Number(in, &v[i]);
      r = Record{16, v[0], std::vector<uint8_t>(16, 0)};
      for (int i = 0; i < 4; ++i) Put32(&r.data, 4 * i, v[i + 1]);
    } else if (word == "severity") {
      for (int i = 0; i < 6 && ok; ++i) ok = Number(in, &v[i]);
      r = Record{8, v[0], std::vector<uint8_t>(20, 0)};
      Put32(&r.data, 0, v[1]);
      Put16(&r.data, 4, v[2]);
      Put32(&r.data, 8, v[3]);
      Put32(&r.data, 12, v[4]);
      Put32(&r.data, 16, v[5]);
    } else if (word == "choice") {
      for (int i = 0; i < 4 && ok; ++i) ok = Number(in, &v[i]);
      r = Record{5, v[0], std::vector<uint8_t>(28, 0)};
      Put32(&r.data, 0, v[1]);
      Put16(&r.data, 10, v[2]);
      Put32(&r.data, 24, v[3]);
    } else if (word == "marker") {
      ok = Number(in, &v[0]) && Number(in, &v[1]);
      r = Record{static_cast<int16_t>(v[0]), v[1], {1}};
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "kelrsf: %s:%d: cannot read \"%s\"\n", argv[1], number, line.c_str());
      return 2;
    }
    if (word != "stamp") records.push_back(std::move(r));
  }

  CT_Init(3, 132, 4);
  PathRecord* path = PATH_New(kDefaultPathCapacity);
  PATH_SetText(path, directory.c_str());
  ResourceFile* rsc = RSC_New(path, stamp.c_str());
  Database* db = &rsc->database->base;
  EH_Free(DB_Delete(db));
  int status = 0;
  if (ErrorObject* error = DB_CreateFiles(db)) {
    std::fprintf(stderr, "kelrsf: cannot create the message database in %s (%s)\n", argv[2],
                 Fail(error).c_str());
    status = 2;
  }
  for (size_t i = 0; status == 0 && i < records.size(); ++i) {
    const Record& r = records[i];
    if (ErrorObject* error = RSC_WriteRecord(rsc, r.type, r.id, r.data.data(),
                                             static_cast<int16_t>(r.data.size()))) {
      std::fprintf(stderr, "kelrsf: record %d 0x%X: %s\n", r.type, r.id, Fail(error).c_str());
      status = 2;
    }
  }
  EH_Free(DB_EndExclusive(db));
  if (status == 0) std::printf("kelrsf: %zu records, stamp %s, in %s\n", records.size(), stamp.c_str(), argv[2]);
  RSC_Free(rsc);
  CT_Free();
  return status;
}
