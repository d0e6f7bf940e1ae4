// The selection rules of a scan: the wildcard matcher, the selection-list decision, and the
// checks that name lists arriving from the network pass before the agent reads or rewrites them.
//
// Selection types (an entry's `selectionType`; its name is the pattern):
//   2 / 3    any data set whose name begins with the entry's name up to a component boundary:
//            exclude / include
//   4 / 5    parents (directories) whose full name matches the pattern: exclude / include
//   8 / 9    children (files) whose last component matches: exclude / include
//   16 / 17  children whose name has as many components as the entry's and whose full name
//            matches: exclude / include
//   other    never decide
// The first entry whose test holds decides; when none does the data set is not returned, so a
// selection list must include what it wants.
//
// Names are compared without regard to ASCII case, and in their record form: a separator
// directly after the volume's ':' is not part of the comparison (C:\TEMP, C:/TEMP and C:TEMP name
// one directory), and a directory's trailing separator is not part of its full name.
#ifndef NTTSA_NAMES_SCAN_SELECTION_H_
#define NTTSA_NAMES_SCAN_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nttsa/sms/name_list.h"

// 1 when the whole `text` matches the whole `pattern`, else 0. '*' stands for any run of
// characters (the empty one too), '?' for exactly one; every other character for itself, without
// regard to ASCII case. Time is at most proportional to pattern length x text length, whatever
// the pattern; no memory is taken.
int32_t MatchWildcard(std::string_view pattern, std::string_view text);

// Checks a name list from outside before anything reads or rewrites it: the list's dataSize lies
// inside its bufferSize, every one of its nameCount entries lies inside dataSize with its
// terminator, and every name and separator position lies below the entry's nameLength (a
// separator position may be 0: none). A name of name space 5 has an even length. Returns 0 or
// kSmsErrInvalidPath.
uint32_t CheckNameList(const DataSetNameList* list);

// Checks the names of a scan's start list: besides CheckNameList, no name may hold a component
// "." or "..". Returns 0 or kSmsErrInvalidPath.
uint32_t CheckStartNames(const DataSetNameList* list);

// Whether the data set named by `names` (a list of its names, the data set's first name
// deciding whether it is a parent) is returned under `selection`: 1 to return it, 0 to pass over
// it. A null selection returns every data set. REQUIRES: both lists passed CheckNameList or were
// built by the agent.
int32_t MatchSelectionList(const DataSetNameList* selection, const DataSetNameList* names);

#endif  // NTTSA_NAMES_SCAN_SELECTION_H_
