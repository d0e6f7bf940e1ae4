// Damaged System Control Databases: a sound database with every record type is patched by the
// input (3 bytes each: file, offset, value over QMNX and QMDB), then opened, dumped and checked
// as keldb does. Every failure must be an error chain, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corelib/base/path_record.h"
#include "corelib/db/control_walk.h"
#include "corelib/db/ct_engine.h"
#include "corelib/db/db_notify.h"
#include "corelib/db/password_scrambler.h"
#include "corelib/errors/error_object.h"
#include "testing/temp_machine.h"

namespace {

using namespace corelib;

// The position here is also the index into Sound::bytes and the value of bit 0 of a patch's first
// byte, so an even byte damages QMNX and an odd one QMDB.
const char* const kFiles[] = {"QMNX.KVD", "QMDB.KVD"};

// Built once and kept const. Each input patches copies of these bytes, so damage from one input
// cannot reach the next.
struct Sound {
  std::string dir;
  std::vector<uint8_t> bytes[2];
};

// A file that cannot be opened yields an empty vector, not an error; the patch loop skips such a
// file.
std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Names through the C: mapping the directory that Sound::dir names on the host. The caller must
// PATH_Destroy the result.
void Directory(PathRecord* path) {
  PATH_InitDefault(path);
  PATH_SetText(path, "C:\\scd");
}

// Needs the machine to exist already, because the database is created through its C: drive. The
// file bytes are read back only after the database is closed and freed.
Sound MakeSound(const std::string& drive) {
  Sound sound;
  sound.dir = drive + "/scd";
  CT_Free();
  CT_Init(3, 132, 4);
  PathRecord path;
  Directory(&path);
  ControlDatabase* db = DB_NewControlDatabase(&path, "4.0a", 0, ".KVD");
  PATH_Destroy(&path);
  EH_Free(ControlDatabase_Create(db));
  RecordSet set;
  DBMEDIA_LIB_NewSet(&set, &db->base, kMediaLibKeyOffset);
  for (const char* name : {"DAILY", "WEEKLY"}) {
    RS_Clear(&set);
    std::strcpy(reinterpret_cast<char*>(set.working->buffer), name);
    set.working->buffer[25] = 1;
    EH_Free(RS_Save(&set));
  }
  RS_Destroy(&set);
  DBSYSTEM_NewSet(&set, &db->base, kNotifyKeyOffset);
  ScramblePassword("pw", set.working->buffer + 261);
  EH_Free(RS_Save(&set));
  RS_Destroy(&set);
  DBNOTIFY_NewSet(&set, &db->base, kNotifyKeyOffset);
  // The key is stored with kNotifyKeyBase added, as a 16-bit little-endian number at offset 382.
  for (int id : {5, 12, 40, 41}) {
    RS_Clear(&set);
    std::memset(set.working->buffer, 0, kNotifyRecordSize);
    std::strcpy(reinterpret_cast<char*>(set.working->buffer), "KELDOM\\user");
    PutLittle16(set.working->buffer + 382, static_cast<uint16_t>(id + kNotifyKeyBase));
    EH_Free(RS_Save(&set));
  }
  RS_Destroy(&set);
  while (db->base.exclusive_count > 0) EH_Free(DB_EndExclusive(&db->base));
  EH_Free(DB_CloseAll(&db->base));
  DB_Free(&db->base);
  CT_Free();
  for (int f = 0; f < 2; ++f) sound.bytes[f] = ReadAll(sound.dir + "/" + kFiles[f]);
  return sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kel::testing::TempDir drive;
  // These statics depend on each other in this order: the drive gives the path, the options map C:
  // to it, the machine applies them, and MakeSound writes through that mapping.
  static const kel::testing::MachineOptions options = [] {
    kel::testing::MachineOptions o;
    o.address = "";
    o.extra["drives.C"] = drive.path();
    return o;
  }();
  static kel::testing::TempMachine machine(options);
  static const Sound sound = MakeSound(drive.path());

  std::vector<uint8_t> files[2] = {sound.bytes[0], sound.bytes[1]};
  // At most 64 patches are applied, and an incomplete triple at the end is ignored.
  for (size_t i = 0; i + 2 < size && i < 3 * 64; i += 3) {
    std::vector<uint8_t>& file = files[data[i] & 1];
    if (file.empty()) continue;
    // The offset has 15 bits. Bytes 03 10 FF select QMDB and offset 0x110, or 272, reduced modulo
    // the file size, and store FF there.
    const size_t at = (static_cast<size_t>(data[i] >> 1) << 8 | data[i + 1]) % file.size();
    file[at] = data[i + 2];
  }
  // Both files are rewritten even if unpatched, which discards whatever the previous input left on
  // disk.
  for (int f = 0; f < 2; ++f) WriteAll(sound.dir + "/" + kFiles[f], files[f]);

  CT_Free();
  CT_Init(3, 132, 4);
  PathRecord path;
  Directory(&path);
  ControlDatabase* db = nullptr;
  ErrorObject* error = SCD_OpenAny(&path, &db);
  PATH_Destroy(&path);
  EH_Free(error);
  if (db != nullptr) {
    FILE* sink = std::fopen("/dev/null", "w");
    EH_Free(SCD_DumpAll(db, sink));
    CheckReport report;
    CheckReport_Init(&report, sink);
    EH_Free(SCD_CheckAll(db, &report));
    CheckReport_Destroy(&report);
    std::fclose(sink);
    DB_Free(&db->base);
  }
  CT_Free();
  return 0;
}
