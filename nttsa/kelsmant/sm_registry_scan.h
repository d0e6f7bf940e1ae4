// SMRegistryScan: the scan of the resource "Registry".
//
// Start names have one component ("Registry": the whole registry, the top data set and then
// one data set per hive) or two ("Registry:SOFTWARE": that hive alone), compared without
// regard to case. The caller's token must hold SeBackupPrivilege and SeRestorePrivilege,
// enabled or not (-131073); saving a hive needs SeBackupPrivilege enabled as well, which the
// hive's open reports (sm_registry_data_set.h).
//
// Thread safety: none; a scan is used by the thread of its connection.
#ifndef NTTSA_KELSMANT_SM_REGISTRY_SCAN_H_
#define NTTSA_KELSMANT_SM_REGISTRY_SCAN_H_

#include <cstdint>

#include "nttsa/kelsmant/sm_scan.h"

class SMRegistryScan : public SMScan {
 public:
  SMRegistryScan() = default;
  ~SMRegistryScan() override = default;

  uint32_t ScanBegin(DataSetNameList* first, ScanControl* control, DataSetNameList* selection,
                     ScanInformation** information, DataSetNameList** names) override;
};

// The factory of the connection for the registry resource.
SMScan* NewRegistryScan(uint32_t* code);

#endif  // NTTSA_KELSMANT_SM_REGISTRY_SCAN_H_
