// The agent's entries: the functions whose addresses stand in the table SMTsaApiTable answers.
//
// Each is a thin frame around an operation of the global target or of the connection its
// handle names. No exception leaves an entry: one that escapes the operation, a connection
// handle that names no live connection (0 among them), and a process without a target answer
// 0xFFFDFFC9. ReadDataSet, ReturnToParent and ScanDataSetEnd work on the connection's handle
// table themselves, under the user's identity like the operations that reach files.
#ifndef NTTSA_KELSMANT_SM_ENTRIES_H_
#define NTTSA_KELSMANT_SM_ENTRIES_H_

#include "nttsa/sms/sms_api.h"

// The decorated name under which service records name the table's function.
inline constexpr char kSmTsaApiTableEntry[] = "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ";
inline constexpr uint32_t kSmTsaApiTablePairs = 32;

// The table: 32 pairs, then a pair of 0 and null. It lives as long as the library.
_SMServiceApi* SMTsaApiTable();

#endif  // NTTSA_KELSMANT_SM_ENTRIES_H_
