/*
 * Answers null for the program directory, whatever the process's state.
 */
#include "corelib/errors/error_context.h"

namespace corelib {

const char* CurrentProgramDirectory() { return nullptr; }

}  // namespace corelib
