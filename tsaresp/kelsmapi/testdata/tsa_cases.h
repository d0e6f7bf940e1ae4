// One table of cases that drives every TSA operation over a requester talking to the fake agent
// (fake_tsa.h), so that the local requester, the remote one over a socket pair and the remote
// one through a running connection manager can be compared result by result.
//
// The cases run in order over one requester (they connect, open, scan, read, write, release),
// and each records its completion code, everything the operation handed back (texts, values,
// records, data) as text, and the lines the agent logged while it ran.
#ifndef TSARESP_KELSMAPI_TESTDATA_TSA_CASES_H_
#define TSARESP_KELSMAPI_TESTDATA_TSA_CASES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SMTsaServiceRequestor;

struct TsaCaseResult {
  std::string name;
  uint32_t code = 0;
  // The code the case expects of this kind of requester.
  uint32_t expected_code = 0;
  std::string output;
  std::string agent;
  // The local and remote requester answer this case differently by design (operations outside
  // the protocol, the responder's refusal of overlong names).
  bool differs = false;
};

// The agent's whole log so far.
using TsaAgentLog = std::function<std::string()>;

// Runs every case over `requester`, which must be new and unconnected; `remote` says which kind
// it is.
std::vector<TsaCaseResult> RunTsaCases(SMTsaServiceRequestor* requester, bool remote,
                                       const TsaAgentLog& agent_log);

#endif  // TSARESP_KELSMAPI_TESTDATA_TSA_CASES_H_
