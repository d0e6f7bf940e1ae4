// What the engine's key and record operations share with its file operations: the file table,
// reaching a file, reading and writing at an offset, headers and file growth.
#ifndef CORELIB_DB_CT_INTERNAL_H_
#define CORELIB_DB_CT_INTERNAL_H_

#include <cstdint>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/ct_header.h"

namespace corelib {

class EngineFiles;

namespace ct_internal {

struct IsamFile {
  CtHeader header;
  char name[kCtMaxName + 1] = {};
  int fd = -1;
  int16_t own = 0;
  uint16_t stamp = 0;
  uint32_t cursor_node = 0;
  int16_t cursor_index = 0;
  char status = 'n';
};

struct NodeBuffer {
  int64_t position = -1;
  int32_t owner = -1;
  uint16_t stamp = 0;
  char state = 'n';
  std::vector<uint8_t> image;
};

struct Engine {
  bool ready = false;
  int16_t node_sectors = 0;
  std::vector<IsamFile> files;
  std::vector<NodeBuffer> buffers;
  uint16_t file_counter = 0;
  int open_descriptors = 0;
  EngineFiles* io = nullptr;
  CtFatalHandler handler = nullptr;
  bool in_fatal = false;
};

Engine& E();
EngineFiles* Io();
int16_t Fail(int16_t state);
uint16_t NodeSize();
bool InTable(int32_t file);
// The owning file of a file number (reopened when virtually closed); null with the state set.
IsamFile* Reach(int32_t file);
int16_t WriteAt(int fd, uint32_t offset, const void* bytes, uint32_t count);
int16_t ReadAt(int fd, uint32_t offset, void* bytes, uint32_t count);
// The headers of an owning file and its members, as one block at offset 0.
int16_t WriteHeaders(int32_t file);
// Takes over the counters another process may have moved (ends, root, record count, free head).
int16_t ReadHeaders(int32_t file);
// Allocates n bytes at the end of the owning file (the caller writes the headers); 0 with the
// state set.
uint32_t Grow(IsamFile* owner, uint16_t n);

}  // namespace ct_internal
}  // namespace corelib

#endif  // CORELIB_DB_CT_INTERNAL_H_
