// The message table and its lookups.
#include "nttsa/sms/message_table.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nttsa/sms/sms_codes.h"

namespace {

// Source form of a table entry, holding just what is written by hand. The text's size is left out
// because BuildTable derives it, so editing a text cannot leave a stale size behind.
struct Row {
  uint32_t id;
  // Null only in the closing row with identifier 0; the lookups rely on the rows before it having
  // a text.
  const char* text;
};

// In table order; the lookup takes the first match.
constexpr Row kRows[] = {
    {0x00010001, "Windows 95"},
    {0x00010002, "1.0a"},
    {0x00010003, "Windows NT"},
    {0x00010004, "1.0a"},
    {0x00020001, "root"},
    {0x00020002, "ALL"},
    {0x00020005, "Overwrite Data Set"},
    {0x00020006, "Do Not Overwrite Data Set"},
    {0x00020007, "Exclude Subdirectories"},
    {0x00020008, "Exclude Archived Files"},
    {0x00020009, "Exclude Hidden Files"},
    {0x0002000A, "Exclude Hidden Directories"},
    {0x0002000B, "No Data Streams"},
    {0x0002000C, "Exclude Migrated Data Sets"},
    {0x0002000D, "Treat Symbolic Links As Directories"},
    {0x0002000E, "Exclude Directories"},
    {0x0002000F, "Include Directories"},
    {0x00020010, "Exclude Files"},
    {0x00020011, "Include Files"},
    {0x00020012, "Exclude Path Files"},
    {0x00020013, "Include Path Files"},
    {0x00020014, "Registry"},
    {0x00020015, "DOS Name Space"},
    {0x00020016, "OS/2 Name Space"},
    {0x00020017, "NTFS Name Space"},
    {0x00020018, "TSA Defined Name Space"},
    {0xFFFA0219, "The current user does not have Back Up rights on this machine."},
    {0xFFFA021A, "The current user does not have Restore rights on this machine."},
    {0xFFFDFFFF, "Access has been denied. An invalid user name or authentication was used."},
    {0xFFFDFFFE, "This program cannot get the directory object name."},
    {0xFFFDFFFD,
     "This program has encountered a buffer underflow and cannot get the entire field."},
    {0xFFFDFFFC, "This program cannot allocate a directory handle."},
    {0xFFFDFFFB, "The bindery cannot be closed."},
    {0xFFFDFFFA, "This program cannot create a directory entry."},
    {0xFFFDFFF9, "This program cannot create a file."},
    {0xFFFDFFF8, "This data set name is already in use."},
    {0xFFFDFFF7, "The data set was excluded by the selection list."},
    {0xFFFDFFF6, "This file is flagged Execute Only and cannot be opened."},
    {0xFFFDFFF5, "This data set is in use and cannot be accessed at this time."},
    {0xFFFDFFF4,
     "The target data set is newer than the one on the media. The data set will not be restored."},
    {0xFFFDFFF3,
     "A data set is already open. You cannot open a data set or alter a scan when a data set is "
     "open."},
    {0xFFFDFFF2, "No data sets can be found."},
    {0xFFFDFFF1, "This program cannot delete a data set."},
    {0xFFFDFFF0,
     "The program was processing a record or subrecord and did not find the Header field."},
    {0xFFFDFFEF,
     "The program was processing a record or subrecord and did not find the Trailer field."},
    {0xFFFDFFEE, "This program cannot get the directory object name."},
    {0xFFFDFFED, "This program cannot get the data stream name."},
    {0xFFFDFFEC, "This program cannot get the entry index."},
    {0xFFFDFFEB, "This program cannot get the name space entry name."},
    {0xFFFDFFEA, "This program cannot get the name space size information."},
    {0xFFFDFFE9, "This program cannot get the NetWare server information."},
    {0xFFFDFFE8, "This program cannot get the volume-supported name space information."},
    {0xFFFDFFE7, "An invalid connection handle was passed."},
    {0xFFFDFFE6, "Invalid data set data was found."},
    {0xFFFDFFE5, "The data set handle is invalid."},
    {0xFFFDFFE4, "The data set name is invalid."},
    {0xFFFDFFE3, "The data set type is invalid."},
    {0xFFFDFFE2, "The handle tag is invalid or the pointer is null."},
    {0xFFFDFFE1, "Message number is invalid."},
    {0xFFFDFFE0, "The name space type does not exist or is invalid."},
    {0xFFFDFFDF,
     "The object ID or name that was backed up does not match the current object ID or name."},
    {0xFFFDFFDE, "The Open mode option is out of range (0xi.e. <0 or >23)."},
    {0xFFFDFFDD, "One or more of the parameters is null or invalid."},
    {0xFFFDFFDC, "An invalid path was used."},
    {0xFFFDFFDB, "The scan type is out of range (0xi.e. <0 or >31)."},
    {0xFFFDFFDA, "An invalid selection list entry was passed"},
    {0xFFFDFFD9, "The selection type is out of range (0xi.e. <0 or >31)."},
    {0xFFFDFFD8, "The sequence number is invalid."},
    {0xFFFDFFD7, "This login attempt has been denied."},
    {0xFFFDFFD6, "This logout attempt cannot be completed."},
    {0xFFFDFFD5, "The name space path has not been updated."},
    {0xFFFDFFD4, "The specified server cannot service the request at this time."},
    {0xFFFDFFD3, "The connection is invalid or does not exist."},
    {0xFFFDFFD2, "No more data exists."},
    {0xFFFDFFD1, "There are no more data sets to be scanned."},
    {0xFFFDFFD0, "Either no more entries are in the list or the name space type does not exist."},
    {0xFFFDFFCF, "You do not have the Search right on client service."},
    {0xFFFDFFCE, "No such property exists."},
    {0xFFFDFFCD, "A data stream cannot be opened."},
    {0xFFFDFFCC, "A file cannot be opened."},
    {0xFFFDFFCB, "The Open option is not used."},
    {0xFFFDFFCA, "A file or directory cannot be restored. You are out of disk space."},
    {0xFFFDFFC9, "Either the server is out of memory or memory allocation failed."},
    {0xFFFDFFC8, "A UINT64 value has overflowed."},
    {0xFFFDFFC7, "The extended attributes cannot be read."},
    {0xFFFDFFC6, "A file cannot be read."},
    {0xFFFDFFC5, "Either no resource name can be found or all resource names have been found."},
    {0xFFFDFFC4,
     "The program's attempt to scan failed, probably because an invalid path was specified."},
    {0xFFFDFFC3, "The program cannot scan file entry information."},
    {0xFFFDFFC2, "You cannot alter the resource list while scans are in progress."},
    {0xFFFDFFC1, "xxx:Information applicable to a specific name space cannot be scanned."},
    {0xFFFDFFC0, "The program cannot scan for trustees."},
    {0xFFFDFFBF, "This scan type is not used."},
    {0xFFFDFFBE, "This selection type is not used."},
    {0xFFFDFFBD, "The program cannot set file information."},
    {0xFFFDFFBC, "The transport mechanism has failed."},
    {0xFFFDFFBB, "The read/write request exceeds 128Kb."},
    {0xFFFDFFBA, "An invalid or inactive TSA was specified."},
    {0xFFFDFFB9, "The requested function is not supported by this TSA."},
    {0xFFFDFFB8, "A valid parent handle is created."},
    {0xFFFDFFB7, "The program cannot write extended attribute (0xs)."},
    {0xFFFDFFB6,
     "An error occurred while writing to a file. The full request could not be written."},
    {0xFFFDFFB5, "An error occurred while the program attempted to write to a file."},
    {0xFFFDFFB3, "All available connections to TSA are in use."},
    {0xFFFDFFB2, "Attempt to put compressed data on non-compressed volume."},
    {0xFFFA0503, "The volume could not be found."},
    {0xFFFA050B, "Invalid Sparse Data map."},
    {0xFFFA050C, "Registry changes will not take effect until a system restart is done."},
    {0xFFFA050D, "Can not restore the Registry hive."},
    {0xFFFA050E, "The Registry restore has failed because of a pending Registry update."},
    {0xFFFA050F, "Unable to find temporary file location, the Registry restore has failed."},
    {0xFFFA0510, "The Registry restore has failed because of different OS releases."},
    {0xFFFA0511, "Restoration of Sparse Data Stream files is unsupported."},
    {0xFFFA0512, "Cannot restore the Registry hive because the target is out of disk space."},
    {0xFFFA0801, "Cannot backup the Registry hive because the source is out of disk space."},
    {0xFFFA0601, "The Connection Manager Service is not running."},
    {0xFFFA0602, "There are no authentication connections available."},
    {0xFFFA0701, "Invalid Pipe State: The authentication service is no longer available."},
    {0, nullptr},
};

// Counts the closing {0, nullptr} row too, so the built table keeps its end mark.
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Wraps the array in a struct because a function cannot return a plain array, and BuildTable has
// to hand the finished table back by value.
struct Table {
  SMMessage rows[kRowCount];
};

// Turns kRows into SMMessage rows of the same order and number. The sizes are worked out during
// compilation, so "Windows NT" with its 10 characters is stored with size 11.
constexpr Table BuildTable() {
  Table table{};
  for (size_t i = 0; i < kRowCount; ++i) {
    // The closing row has to be told apart first: building a string_view from a null pointer is
    // not allowed. string_view measures the text here because its length can be taken in a
    // constant expression.
    const uint32_t size = kRows[i].text == nullptr
                              ? 0
                              : static_cast<uint32_t>(std::string_view(kRows[i].text).size() + 1);
    table.rows[i] = SMMessage{kRows[i].id, size, kRows[i].text};
  }
  return table;
}

// Being constexpr, the table exists before any code runs and needs no lock or set-up call.
// FindMessage hands out pointers into it, which stay valid for the whole run of the program.
constexpr Table kTable = BuildTable();

// Copies as much of `text` as fits and terminates it. With size 10, "This file is flagged..."
// gives n = 9: "This file" goes to bytes 0 to 8 and the terminator to byte 9. Bytes after the
// terminator keep their old content.
void CopyCut(char* buffer, size_t size, const char* text) {
  // Without this return, size - 1 would wrap to the largest size_t and the copy would no longer be
  // bounded.
  if (size == 0) return;
  const size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

// Walks the table from the top, so the cost grows with the row's position. The result points into
// kTable and must not be freed.
const SMMessage* FindMessage(uint32_t id) {
  // The row is taken by reference because its address is returned; a copy would be gone once the
  // function ends.
  for (const SMMessage& row : kTable.rows) {
    // Stopping before the comparison keeps the closing row, whose text is null, from being
    // returned for identifier 0. It also means that a row added after the closing one would not be
    // found.
    if (row.id == 0) break;
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Picks the source text first, then either copies it to the caller's buffer or to a new one. An
// unknown identifier is not reported as an error: the caller gets success and the replacement
// text.
uint32_t LookupMessage(char** text, uint32_t id, size_t size) {
  const SMMessage* row = FindMessage(id);
  const char* source = row != nullptr ? row->text : kNoStringAvailable;
  // The incoming value of *text selects the form, so callers must set it to null or to a real
  // buffer beforehand; an uninitialized pointer would be written through.
  if (*text != nullptr) {
    CopyCut(*text, size, source);
    return kSmsSuccess;
  }
  const size_t length = strlen(source);
  // The replacement text takes 22 bytes with its terminator, so it fits the fixed 100; the bytes
  // after it are left uninitialized.
  const size_t allocation = row != nullptr ? length + 1 : kNoStringBufferSize;
  char* buffer = static_cast<char*>(malloc(allocation));
  // *text is assigned only after the allocation has succeeded, which is why it is still null here.
  if (buffer == nullptr) return kSmsErrOutOfMemory;
  memcpy(buffer, source, length + 1);
  *text = buffer;
  return kSmsSuccess;
}

// Fetches a private copy of the message, then filters it into `text` in one pass, with `p` reading
// and `out` writing.
uint32_t ConvertTsaErrorText(uint32_t code, char* text, size_t size) {
  // Done before anything can return, so both early exits leave an empty string.
  text[0] = '\0';
  // Must come before the lookup: the fixed words have rows as well, and a code without a row would
  // otherwise give the replacement text instead of an empty one.
  if (!IsSmsTextCode(code)) return kSmsSuccess;
  // Null asks LookupMessage for the allocating form, which ignores the size of 0 passed below.
  char* fetched = nullptr;
  const uint32_t rc = LookupMessage(&fetched, code, 0);
  // Nothing was allocated in this case, so there is nothing to free.
  if (rc != kSmsSuccess) return rc;

  // One byte is kept for the terminator: size 8 gives a limit of 7, size 255 gives 254. A size of
  // 0 would wrap and yield 254, hence the precondition.
  const size_t limit = size - 1 < kConvertTextMaxChars ? size - 1 : kConvertTextMaxChars;
  size_t out = 0;
  const char* p = fetched;
  // The limit counts characters written, not read, so a skipped tag uses up none of it.
  while (*p != '\0' && out < limit) {
    // In "(0xi.e. <0 or >31)." the stretch "<0 or >" counts as a tag, and the result reads
    // "(0xi.e. 31).".
    if (*p == '<') {
      // A tag runs to the next '>'; a '<' that no '>' follows is plain text.
      const char* close = strchr(p + 1, '>');
      if (close != nullptr) {
        p = close + 1;
        // Drops a single blank, so "a <b> c" becomes "a c" rather than keeping the blanks from
        // both sides of the tag.
        if (*p == ' ') ++p;
        // A tag may end the text. Going on would copy the terminator as a character and move `p`
        // past the end of the buffer.
        if (*p == '\0') break;
      }
    }
    text[out++] = *p++;
  }
  // `out` is at most the limit, which is at most size - 1, so this write stays inside the buffer.
  text[out] = '\0';
  // Freed only now because `p` reads from this buffer throughout the loop; the break above arrives
  // here too.
  free(fetched);
  return kSmsSuccess;
}
