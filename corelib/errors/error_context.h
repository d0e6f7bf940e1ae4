// What error objects need of the process's current error manager.
#ifndef CORELIB_ERRORS_ERROR_CONTEXT_H_
#define CORELIB_ERRORS_ERROR_CONTEXT_H_

namespace corelib {

// The current error manager's program directory, where debug files are made; null when the
// process has no current manager (debug files then go to ".").
const char* CurrentProgramDirectory();

}  // namespace corelib

#endif  // CORELIB_ERRORS_ERROR_CONTEXT_H_
