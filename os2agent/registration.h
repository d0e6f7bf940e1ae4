// Registration with the file server: the listener thread's cycle (wait for a request, open the
// listening endpoint, register, listen, withdraw), the 196-byte registration record, and the
// asking steps of the threads that want a registration.
//
// Every wait is bounded: the asking thread waits at most kRegisterWaitMs for the attempt, and
// the connect, the server's answer and the orderly release each at most 10 s, so a stalled
// server gives a failed registration, never a hung agent. A withdrawal is sent only for an
// endpoint that was opened.
#ifndef OS2AGENT_REGISTRATION_H_
#define OS2AGENT_REGISTRATION_H_

#include <cstdint>
#include <string>

namespace os2agent {

inline constexpr uint32_t kRegistrationRecordSize = 196;
inline constexpr uint32_t kRegisterWaitMs = 60000;

// Builds the record: request 0 (register) or 1 (withdraw), the names (the workstation name cut
// to the 63 characters its field holds), the agent's 12-byte address and the constants.
void BuildRegistrationRecord(uint32_t request, const char* workstation, const char* target_type,
                             const char* version, const char* agent_address,
                             uint8_t record[kRegistrationRecordSize]);

// Sends a record to `server`: 0, -1 (no connection, no endpoint, a transport failure or no
// answer in time) or -2 (the server's address cannot be read from the bindery).
int32_t SendRegistrationRecord(uint32_t request, const char* agent_address,
                               const char* workstation, const char* server,
                               const char* target_type, const char* version);

// The listener thread's body.
void RegistrationCycle(void*);

// Asks the listener for a registration with `server` (upper-cased; empty: the configured
// one) and waits for the outcome. False when no request could be taken (the listener is not
// waiting for one) or the registration failed.
bool AskForRegistration(const std::string& server = std::string());

// Ends the cycle: the listener stops listening, withdraws and ends; waits up to
// kRegisterWaitMs for its end.
void StopRegistrationCycle();

}  // namespace os2agent

#endif  // OS2AGENT_REGISTRATION_H_
