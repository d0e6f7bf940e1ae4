/*
 * Holds the names that error codes are shown with, as two constant arrays that are indexed
 * directly by number. The position of an entry is therefore its meaning, and nothing may be
 * inserted or removed in the middle.
 */
#include "corelib/errors/module_names.h"

namespace corelib {

// The index is the high half of the code: 0x1A0002 gives 26, "CL". Several numbers may share a
// name, as 48 to 51 do, and "?" keeps the place of 93. Too few entries would leave null pointers
// at the end.
const char* const ModuleNameTable[kModuleCount] = {
    "",          "QM",        "CT",       "IN",      "DOS",      "ZAZEVI",    "AV",
    "APCF",      "DB",        "HM",       "RCV",     "SF",       "SFM",       "EH",
    "RS",        "SHA",       "SD",       "TD",      "MC",       "VM",        "MD",
    "RSC",       "WFC",       "AP",       "SYS",     "VOL",      "CL",        "XPD",
    "FSI",       "CMD",       "VMEM",     "PTM",     "NW",       "APBU",      "APRS",
    "APQS",      "APUT",      "APDC",     "KLSM",    "PATH",     "MX",        "FDM",
    "FS",        "FSD",       "BS",       "MUM",     "DBE",      "TQ",        "QMENU",
    "QMENU",     "QMENU",     "QMENU",    "QSERV",   "QSERV",    "QSERV",     "QSERV",
    "QCONS",     "QCONS",     "QCONS",    "QCONS",   "QINST",    "QINST",     "QINST",
    "QINST",     "UI",        "RM",       "NATV",    "DM",       "FSYS",      "SM",
    "IPC",       "PRTQ",      "APRC",     "SI",      "APXP",     "SPUI",      "APMN",
    "APXLT",     "APVL",      "FAT",      "KL",      "NLM",      "NAMESPACE", "DEBUG",
    "UIRS",      "UIVOL",     "JM",       "XLT",     "DX",       "ECMA",      "EHMGR",
    "WORM",      "HSM",       "?",        "HDBM",    "BOP",      "BCTL",      "NETIPC",
    "KLNFS",     "KLRPC",     "KLTTSA",   "KLTTS",   "KLTSC",    "KLTDS",     "KLTRS",
    "WAPP",      "KEL",       "JOBQ",     "NETWORK", "VOLUME",   "WCONFIG",   "WFILEMGR",
    "WMEDIAMGR", "RESMGR",    "PERSOBJ",  "APCS",    "APJS",     "SEMA",      "UNIX",
    "MDCT",      "INSTALL",   "APPD",     "LOADER",  "DEVMGR",   "NT",        "APSC",
    "NENV",      "WENV",      "LOCK",     "NDSIMP",  "NFY",      "APPR",      "DM",
    "APAG",      "APAH",      "MCON",     "WIN32",
};

// Indexed by an error's code space; space 2 gives texts such as "NWCL-12345678".
const char* const CodeSpaceNames[kCodeSpaceCount] = {"", "SMS", "NWCL", "DOSX", "NDS"};

}  // namespace corelib
