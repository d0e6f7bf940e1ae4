// The scalar vocabulary and error numbers of the OS/2 Control Program stand-in.
//
// Widths are fixed (USHORT 16 bits, ULONG 32 bits, never `long`); error numbers keep the
// Control Program's values, because callers branch on them.
#ifndef PLATFORM_OS2_OS2_TYPES_H_
#define PLATFORM_OS2_OS2_TYPES_H_

#include <cstdint>

#include "platform/core/win_types.h"

using SEL = uint16_t;
using TID = uint16_t;
using APIRET = uint16_t;

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET OS2_ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET OS2_ERROR_PATH_NOT_FOUND = 3;
inline constexpr APIRET OS2_ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET OS2_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET OS2_ERROR_INVALID_DRIVE = 15;
inline constexpr APIRET OS2_ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET OS2_ERROR_SEM_TIMEOUT = 121;
inline constexpr APIRET OS2_ERROR_INVALID_NAME = 123;
inline constexpr APIRET OS2_ERROR_PROC_NOT_FOUND = 127;
inline constexpr APIRET OS2_ERROR_MAX_THRDS_REACHED = 164;
inline constexpr APIRET OS2_ERROR_BAD_EXE_FORMAT = 191;
inline constexpr APIRET OS2_ERROR_ENVVAR_NOT_FOUND = 203;

// Time-out values of the semaphore waits.
inline constexpr int32_t SEM_INDEFINITE_WAIT = -1;
inline constexpr int32_t SEM_IMMEDIATE_RETURN = 0;

#endif  // PLATFORM_OS2_OS2_TYPES_H_
