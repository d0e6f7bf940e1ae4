// New, uniquely named empty files ("TMP00000" to "TMP99999") in a directory.
#ifndef CORELIB_BASE_TEMP_FILE_H_
#define CORELIB_BASE_TEMP_FILE_H_

namespace corelib {

struct PathRecord;

// 0 with the new file's name appended to directory; -1 when the path is empty or names no
// directory, or no name could be made. The file is created exclusively with mode 0600, never
// through a symbolic link; a name taken between the test and the creation moves on to the next.
int MakeUniqueTempFile(PathRecord* directory);

}  // namespace corelib

#endif  // CORELIB_BASE_TEMP_FILE_H_
