// kelcli's "backup" command of the tsa session:
//
//   backup RESOURCE FILE [--include KIND PATTERN] [--exclude KIND PATTERN] [--select TYPE PATTERN]
//          [--parents-only] [--children-only] [--no-subdirectories] [--no-data-streams]
//          [--mode MODE]
//
// Scans RESOURCE (a drive "C:" from its root, a directory or file "C:\DIR", or the registry:
// "Registry" for every hive, "Registry:SOFTWARE" for one) with the
// selection entries in the order given, opens each data set the scan returns, reads it to its
// end, closes it, and writes its name list and byte stream into FILE (format:
// docs/backup-file.md). KIND is path (selection types 2 and 3), dirs (4, 5), files (8, 9) or
// depth (16, 17); --select gives the type number itself. MODE is the open mode (default 2: a
// file others hold open for writing is read without a lock). Prints each data set with its
// size, every failure with its text, and the counts at the end.
#ifndef TOOLS_BACKUP_COMMAND_H_
#define TOOLS_BACKUP_COMMAND_H_

#include <string>

class SMTsaServiceRequestor;

// Runs the command whose arguments start at argv[*i] (RESOURCE); *i moves past them. False when
// the backup failed or any data set could not be read; *usage is set for a wrong command line.
bool RunBackupCommand(SMTsaServiceRequestor* requester, int argc, char** argv, int* i,
                      bool* usage);

// A completion code with its text.
std::string DescribeCode(uint32_t code);

#endif  // TOOLS_BACKUP_COMMAND_H_
