/*
 * Starts a scan at a drive, directory or file and keeps the state later steps work from. ScanBegin
 * checks the engine's names, completes the start path in the name spaces the volume offers, looks
 * it up on disk and wraps it in the first data set. If that one is filtered out, ScanNext supplies
 * the answer. ReadVolumeKind has to run before any short-name step, because short_names_ decides
 * whether DOS names are made and listed. The lookup methods at the top serve the name converter
 * with Win32 calls.
 */
#include "nttsa/kelsmant/sm_file_scan.h"

#include <cstring>
#include <new>
#include <string>

#include "nttsa/kelsmant/sm_file_data_set.h"
#include "nttsa/names/scan_selection.h"
#include "nttsa/sms/sms_codes.h"
#include "platform/win32/files/drives.h"
#include "platform/win32/files/files.h"

// The name returned is that of the last component alone, because cFileName carries no directory.
// Only the first match is wanted, so the search is closed at once.
bool Win32FileNameLookup::FindLongName(const char* path, std::string* name) {
  WIN32_FIND_DATAA found;
  HANDLE handle = FindFirstFileA(path, &found);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FindClose(handle);
  *name = found.cFileName;
  return true;
}

bool Win32FileNameLookup::ShortPathName(const char* path, std::string* short_path) {
  char buffer[MAX_PATH];
  // The call returns the length without the terminator when the result fits, but the size needed
  // with it when it does not. A return of 300 therefore means a second call with room for 300,
  // which yields 299 characters. If that result no longer fits, the path changed in between and
  // the lookup fails.
  const DWORD length = GetShortPathNameA(path, buffer, sizeof buffer);
  if (length == 0) return false;
  if (length < sizeof buffer) {
    short_path->assign(buffer, length);
    return true;
  }
  std::string large(length, '\0');
  const DWORD again = GetShortPathNameA(path, large.data(), length);
  if (again == 0 || again >= length) return false;
  large.resize(again);
  *short_path = std::move(large);
  return true;
}

SMFileScan::SMFileScan() : converter_(&lookup_) {}

SMFileScan::~SMFileScan() {
  // The data sets read the scan's names while they go.
  if (current_ != parent_) delete current_;
  delete parent_;
  current_ = nullptr;
  parent_ = nullptr;
}

// If the volume cannot be queried, the three members keep the values they had.
void SMFileScan::ReadVolumeKind(char letter) {
  const char root[] = {letter, ':', '\\', '\0'};
  char file_system[40] = {};
  DWORD serial = 0;
  if (!GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, file_system,
                             sizeof file_system)) {
    return;
  }
  // Compares four characters only, so a longer name with the same beginning counts as the same
  // file system.
  short_names_ = std::strncmp(file_system, "HPFS", 4) != 0 ? 1 : 0;
  is_ntfs_ = std::strncmp(file_system, "NTFS", 4) == 0 ? 1 : 0;
  volume_serial_ = serial;
}

// Switches DOS names on or off in both lists; repeating a state changes nothing. They go in second
// place, turning long, wide into long, DOS, wide, so each list must already hold its long entry.
const std::vector<int32_t>& SMFileScan::ListShortNames(bool on) {
  if (on && !short_names_listed_) {
    output_name_spaces_.insert(output_name_spaces_.begin() + 1, kNameSpaceDos);
    inner_name_spaces_.insert(inner_name_spaces_.begin() + 1, kNameSpaceDos);
    short_names_listed_ = 1;
  } else if (!on && short_names_listed_) {
    for (auto* spaces : {&output_name_spaces_, &inner_name_spaces_}) {
      for (auto it = spaces->begin(); it != spaces->end(); ++it) {
        if (*it == kNameSpaceDos) {
          spaces->erase(it);
          // erase invalidates the iterator, so the loop has to stop here; one entry at most was
          // inserted.
          break;
        }
      }
    }
    short_names_listed_ = 0;
  }
  return output_name_spaces_;
}

uint32_t SMFileScan::ScanBegin(DataSetNameList* first, ScanControl* control,
                               DataSetNameList* selection, ScanInformation** information,
                               DataSetNameList** names) {
  // Names from the engine are read and rewritten below: they must hold together first.
  if (first == nullptr || CheckStartNames(first) != 0) return kSmsErrInvalidPath;
  if (selection != nullptr && selection->nameCount > 0 && CheckNameList(selection) != 0) {
    return kSmsErrInvalidPath;
  }
  CopyScanControl(control);
  // Without a control block, or with bit 0 of scanType clear, the scan goes down into
  // subdirectories.
  const bool descend = control == nullptr || (control->scanType & 1) == 0;
  uint32_t code = CopySelectionList(selection);
  if (code != 0) return code;

  try {
    code = path_.AddNameList(first);
    if (code != 0) return code;
    std::vector<int32_t> present;
    code = path_.NameSpacesInPath(&present);
    if (code != 0) return code;
    if (present.empty()) return kSmsErrInvalidParameter;
    auto has = [&present](int32_t ns) {
      for (int32_t p : present) {
        if (p == ns) return true;
      }
      return false;
    };
    const bool have_long = has(kNameSpaceLong), have_dos = has(kNameSpaceDos),
               have_wide = has(kNameSpaceWide);
    std::string base;
    if (have_long) {
      const char* name = path_.GetName(kNameSpaceLong);
      if (name != nullptr) base = name;
    } else if (have_dos) {
      const char* name = path_.GetName(kNameSpaceDos);
      if (name != nullptr) base = name;
    } else if (have_wide) {
      DataSetNameEntry entry;
      if (path_.GetDataSetName(kNameSpaceWide, &entry) == 0) {
        // nameLength counts bytes, two to a UTF-16 unit; the string is built by length and gains
        // the terminator ToNarrow reads up to.
        std::u16string wide(reinterpret_cast<const char16_t*>(entry.name), entry.nameLength / 2);
        const char* narrow = converter_.ToNarrow(wide.c_str(), &code);
        if (narrow != nullptr) base = narrow;
      }
    }
    const bool root_scan = !have_long && !have_dos && !have_wide;
    if (root_scan) {
      const char* name = path_.GetName(kNameSpaceTsa);
      if (name != nullptr) base = name;
    }
    // The record form: the engine's C:\DIR and the engine's own C:DIR alike.
    for (char& c : base) {
      if (c == '\\') c = '/';
    }
    // Only a single drive letter is accepted: in C:/DIR the colon is at index 1, in DD:/x at index
    // 2.
    if (base.empty() || base.find(':') != 1) return kSmsErrInvalidPath;
    if (root_scan) base.resize(2);

    ReadVolumeKind(base[0]);

    std::string long_name = base;
    if (!have_long) {
      const char* found = converter_.ToLongName(base.c_str(), &code);
      if (found == nullptr) return code;
      long_name = found;
      code = path_.SetName(long_name.c_str(), kNameSpaceLong);
      if (code != 0) return code;
    }
    if (!have_wide) {
      const char16_t* wide = converter_.ToWide(long_name.c_str(), &code);
      if (wide == nullptr) return code;
      code = path_.SetName(wide);
      if (code != 0) return code;
    }
    if (!have_dos && short_names_) {
      std::string dos;
      if (SMNameConverter::Is83Path(base.c_str())) {
        dos = base;
      } else {
        const char* found = converter_.ToShortName(base.c_str(), &code);
        if (found != nullptr) dos = found;
      }
      // No short name is not an error: DOS names are dropped for the whole scan instead.
      if (dos.empty()) {
        short_names_ = 0;
      } else {
        code = path_.SetName(dos.c_str(), kNameSpaceDos);
        if (code != 0) return code;
      }
    }
    // With this prefix the wide file calls take the path literally and are not bound by MAX_PATH.
    code = path_.AddComponent(u"\\\\?\\", 0);
    if (code != 0) return code;
    if (root_scan) {
      code = path_.EmptyName(kNameSpaceTsa);
      // FindFirstFileW cannot look up a root directory itself, so a root scan searches for its
      // entries. The star is taken off the wide name again once the search is done.
      if (code == 0) code = path_.AddComponent(u"*", SMNameSpacePath::kAtEnd);
      if (code != 0) return code;
    }
    const char16_t* search = path_.GetWideName(&code);
    if (search == nullptr) return kSmsErrInvalidPath;
    WIN32_FIND_DATAW found{};
    HANDLE handle = FindFirstFileW(search, &found);
    if (handle == INVALID_HANDLE_VALUE) return kSmsErrNoDataSets;
    FindClose(handle);

    output_name_spaces_ = {kNameSpaceLong};
    inner_name_spaces_ = {kNameSpaceLong};
    short_names_listed_ = 0;
    if (short_names_) ListShortNames(true);
    inner_name_spaces_.push_back(kNameSpaceWide);
    if (root_scan) path_.UndoAddComponent(kNameSpaceWide);

    SMFileDataSet* data_set;
    if (root_scan) {
      data_set = new (std::nothrow) SMRootDataSet(this, found, descend);
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      data_set = new (std::nothrow) SMDirectoryDataSet(this, nullptr, found, descend);
    } else {
      data_set = new (std::nothrow) SMFileDataSet(this, nullptr, found);
    }
    if (data_set == nullptr) return kSmsErrOutOfMemory;
    code = data_set->Initialize();
    if (code != 0) {
      delete data_set;
      return code;
    }
    // From here the destructor frees the data set, so the failing returns below need no delete.
    parent_ = current_ = data_set;
  } catch (const std::bad_alloc&) {
    return kSmsErrOutOfMemory;
  }

  code = SetUpResultBuffers(information, names);
  if (code != 0) return code;
  DataSetNameList* list = nullptr;
  code = current_->GetNameList(&list);
  if (code == 0) code = CopyResultNames(list);
  if (code != 0) return code;
  if (names != nullptr) *names = result_names_;
  if (information != nullptr) {
    if (current_->GetScanInformation(scan_info_buffer_) == 0 && scan_info_buffer_ != nullptr) {
      return kSmsErrScan;
    }
    *information = scan_info_buffer_;
  }
  // An excluded first data set is never the answer; ScanNext moves on and fills the same outputs.
  if (!PassesScanFilter(current_) || !MatchSelectionList(list)) {
    return ScanNext(information, names);
  }
  return 0;
}

// Sets `code` either way; a null result comes with kSmsErrOutOfMemory, and otherwise the caller
// owns the scan.
SMScan* NewFileScan(uint32_t* code) {
  SMScan* scan = new (std::nothrow) SMFileScan();
  *code = scan == nullptr ? kSmsErrOutOfMemory : 0;
  return scan;
}
