// The agent's scans and restore data sets, by kind. A kind the agent does not serve yet answers
// "not supported", so an engine that asks for it gets a code and nothing is made.
#include "nttsa/kelsmant/sm_connection_base.h"
#include "nttsa/kelsmant/sm_file_restore.h"
#include "nttsa/kelsmant/sm_file_scan.h"
#include "nttsa/kelsmant/sm_registry_restore.h"
#include "nttsa/kelsmant/sm_registry_scan.h"
#include "nttsa/kelsmant/sm_restore_session.h"
#include "nttsa/sms/sms_codes.h"

SMScan* NewAgentScan(bool registry, uint32_t* code) {
  return registry ? NewRegistryScan(code) : NewFileScan(code);
}

SMRestoreDataSet* NewRestoreDataSet(SMRestoreSession* session, bool registry, uint32_t* code) {
  return registry ? NewRegistryRestore(session, code) : NewFileRestore(session, code);
}
