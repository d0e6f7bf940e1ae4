// kelcli's "restore" command of the tsa session:
//
//   restore FILE [TARGET | Registry:HIVE] [--mode overwrite|keep|parent|older] [--crc]
//
// Reads a file of the backup command (docs/backup-file.md) and restores every data set in it:
// to its original place, or with TARGET (a drive "D:" or a directory "D:\DIR") below TARGET, the
// backed-up resource's own place becoming TARGET. The place of each data set is computed from
// the name the scan gave for it in the file, never from its stream; a name that does not lie
// below the backed-up resource (the file's first data set), or has an empty, "." or ".."
// component, is refused and not sent. --mode is the open mode (overwrite 1, the default; keep
// existing 2; create parent 3; replace older 4); --crc asks the agent to check each stream's
// CRC. A registry hive (a data set named "Registry:<hive>") goes where its own record names it;
// TARGET "Registry:<hive>" restores that hive alone, and a hive of the running system answers
// that the change waits for a restart, which counts as done. Prints each data set, every
// failure with its text, and the counts at the end.
#ifndef TOOLS_RESTORE_COMMAND_H_
#define TOOLS_RESTORE_COMMAND_H_

class SMTsaServiceRequestor;

// Runs the command whose arguments start at argv[*i] (FILE); *i moves past them. False when the
// file could not be read or any data set failed; *usage is set for a wrong command line.
bool RunRestoreCommand(SMTsaServiceRequestor* requester, int argc, char** argv, int* i,
                       bool* usage);

#endif  // TOOLS_RESTORE_COMMAND_H_
