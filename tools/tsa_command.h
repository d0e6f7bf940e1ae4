// kelcli's "tsa" command: connects a TSA requester to a service of a host through the
// connection manager's client side, logs on to the agent with a user and password, and calls
// the agent's entries one command after the other.
//
//   kelcli [--host HOST] tsa SERVICE USER COMMAND [ARGUMENT...] [COMMAND ...]
//
// HOST is a computer name of the network (without --host: this computer, served in-process).
// The password is read from the environment variable KEL_PASSWORD, else from the first line
// of standard input; it never appears on the command line.
#ifndef TOOLS_TSA_COMMAND_H_
#define TOOLS_TSA_COMMAND_H_

#include <string>

// argv[0] is the service name. Answers the exit code: 0 when every command succeeded, 1 when
// one failed, 2 for a wrong command line.
int RunTsaCommand(const std::string& host, int argc, char** argv);

#endif  // TOOLS_TSA_COMMAND_H_
