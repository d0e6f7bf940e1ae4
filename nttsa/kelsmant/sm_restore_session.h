// SMRestoreSession: the data sets a connection has open for restore, under handles of their own,
// the restore options, and the map of hard links restored so far.
//
// Restore handles are the data set's place in the session's table with bit 31 set (0x80000000,
// 0x80000001, ...); a closed handle's place is taken by the next open. Handles with bit 31 clear
// are never restore handles (backup handles are small positive numbers).
//
// The order of the virtual operations is part of the agent's design: destructor,
// OpenDataSetForRestore, WriteDataSet.
//
// Thread safety: none; the session belongs to one connection.
#ifndef NTTSA_KELSMANT_SM_RESTORE_SESSION_H_
#define NTTSA_KELSMANT_SM_RESTORE_SESSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cmgr/util/segmented_array.h"

class SMRestoreDataSet;
struct DataSetNameList;
struct PendingDirectory;
struct DirectoryCache;

inline constexpr uint32_t kRestoreHandleBit = 0x80000000u;
inline constexpr uint32_t kRestoreSessionCapacity = 1000;
// Code of a restore data set that cannot be entered in the full table.
inline constexpr uint32_t kRestoreErrTableFull = 0xFFFA0501;
// FindLink: no such link.
inline constexpr uint32_t kRestoreErrNoLink = 0xFFFA0304;

class SMRestoreSession {
 public:
  // Makes the data set a restore opens: a registry restore (`registry` true) or a file restore.
  // Answers null with *code set when it cannot be made. Replaceable for tests.
  using DataSetFactory = SMRestoreDataSet* (*)(SMRestoreSession* session, bool registry,
                                               uint32_t* code);

  SMRestoreSession();
  SMRestoreSession(const SMRestoreSession&) = delete;
  SMRestoreSession& operator=(const SMRestoreSession&) = delete;

  // slot 0: frees the link map, then destroys every data set still open.
  virtual ~SMRestoreSession();
  // slot 1: opens a data set below `parent_handle` (0: none; otherwise an open data set that
  // accepts children, else -131099) and answers its handle.
  virtual uint32_t OpenDataSetForRestore(uint32_t parent_handle, DataSetNameList* names,
                                         uint32_t mode, uint32_t* handle);
  // slot 2: hands the bytes to the handle's data set (-131099 for a handle not open). When a
  // file restore handed its place to a registry restore during the write, the registry restore
  // gets what the file restore had not taken: the start of a field its parser held from
  // earlier writes, then the rest of these bytes.
  virtual uint32_t WriteDataSet(uint32_t handle, uint32_t length, const void* bytes);

  static bool IsRestoreHandle(uint32_t handle) { return (handle & kRestoreHandleBit) != 0; }
  // Destroys the handle's data set and frees its place; -131099 for a handle not open. A data
  // set whose stream stopped early answers its CloseCode (sm_restore_data_set.h).
  uint32_t Close(uint32_t handle);
  // Called by a file restore whose stream turns out to be a registry record: a registry restore
  // takes the place of `old_data_set` (which the session destroys after the write).
  uint32_t ReplaceWithRegistryRestore(uint32_t mode, SMRestoreDataSet* old_data_set);
  // Keeps the two options and a copy of `list` (none for null; its first 16-bit word is its
  // whole size in bytes). 0, or -131127 without memory.
  uint32_t SetRestoreOptions(uint32_t crc_check, uint32_t option_flag, const DataSetNameList* list);
  // The hard-link map: the path under which the first link of a file was restored.
  uint32_t FindLink(uint32_t volume_serial, uint64_t file_index, uint32_t time_low,
                    std::u16string* path) const;
  uint32_t AddLink(uint32_t volume_serial, uint64_t file_index, uint32_t time_low,
                   const std::u16string& path);

  // Restored directories wait for their times and attributes until the restore moves out of
  // them: DeferDirectory keeps one; SettleDirectoriesOutside applies every kept directory that
  // is not an ancestor of `path` (a Win32 path); the session's end applies the rest.
  void DeferDirectory(const PendingDirectory& directory);
  void SettleDirectoriesOutside(const std::u16string& path);
  void SettleAllDirectories();
  // The file restores' directory cache (sm_file_restore.h).
  DirectoryCache* directory_cache() { return directory_cache_; }

  // The open data set of `handle`, or null.
  SMRestoreDataSet* Lookup(uint32_t handle) const;
  uint32_t open_count() const;
  uint32_t crc_check() const { return crc_check_; }
  uint32_t option_flag() const { return option_flag_; }
  const DataSetNameList* option_list() const { return option_list_; }

  static void SetDataSetFactoryForTesting(DataSetFactory factory);

 private:
  struct LinkEntry {
    uint32_t volume_serial;
    uint32_t time_low;
    uint64_t file_index;
    std::u16string* path;  // owned
  };
  static int32_t CompareLinks(const void* element, const void* key);

  SegmentedArray open_data_sets_;
  uint32_t crc_check_ = 0;
  uint32_t option_flag_ = 1;
  DataSetNameList* option_list_ = nullptr;
  uint32_t replaced_ = 0;
  SegmentedArray link_map_;
  std::vector<PendingDirectory>* pending_directories_;  // innermost last
  DirectoryCache* directory_cache_;
};

// The factory of the agent's restore data sets (file and registry restore).
SMRestoreDataSet* NewRestoreDataSet(SMRestoreSession* session, bool registry, uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_RESTORE_SESSION_H_
