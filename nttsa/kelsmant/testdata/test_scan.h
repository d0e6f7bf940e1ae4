// A scan and data sets for tests of the connection's handle tables and of the entries: the scan
// of a resource R is its root "R" (a container) and one leaf "R\NAME" per name of
// TestScanChildren(), produced in that order. A leaf opened for backup reads as its name
// repeated kTestDataSetRepeats times. Every object counts itself, so tests see leaks and
// deletions.
#ifndef NTTSA_KELSMANT_TESTDATA_TEST_SCAN_H_
#define NTTSA_KELSMANT_TESTDATA_TEST_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nttsa/kelsmant/sm_data_set.h"
#include "nttsa/kelsmant/sm_scan.h"

inline constexpr uint32_t kTestDataSetRepeats = 1000;

class TestDataSet : public SMDataSet {
 public:
  TestDataSet(SMScan* scan, SMDataSet* parent, std::string name, bool leaf);
  ~TestDataSet() override;

  uint32_t GetNameList(DataSetNameList** list) override;
  uint32_t IsFile() override { return leaf_ ? 1 : 0; }
  uint32_t NextChild(SMDataSet** child) override;
  uint32_t OpenForBackup(uint32_t mode) override;
  uint32_t Close() override;
  uint32_t Read(uint32_t count, uint32_t* read, void* buffer) override;
  uint32_t Delete() override;
  uint32_t ParentForReturn(SMDataSet** data_set) override;
  uint32_t SetArchiveStatus(uint32_t flags, uint32_t unused) override;
  uint32_t GetScanInformation(ScanInformation* record) override;

  const std::string& name() const { return name_; }
  // The data a leaf reads as.
  static std::string ContentOf(const std::string& name);

  static int live;            // objects alive
  static int deleted_on_disk;  // Delete calls
  static uint32_t last_archive_flags;

 private:
  std::string name_;
  bool leaf_;
  uint32_t next_ = 0;  // next child to produce
  DataSetNameList* names_ = nullptr;
  std::string content_;
  size_t position_ = 0;
};

class TestScan : public SMScan {
 public:
  TestScan();
  ~TestScan() override;
  uint32_t ScanBegin(DataSetNameList* first, ScanControl* control, DataSetNameList* selection,
                     ScanInformation** information, DataSetNameList** names) override;
  static int live;
  static bool last_was_registry;
};

// The names under every scanned resource (default: FILE1, FILE2, FILE3).
std::vector<std::string>& TestScanChildren();
// The scan factory tests install (SMConnectionBase::SetScanFactoryForTesting); a resource
// named "FAIL" fails to begin with 0xFFFDFFC4.
SMScan* NewTestScan(bool registry, uint32_t* code);
// Resets the counters and the children.
void ResetTestScan();

#endif  // NTTSA_KELSMANT_TESTDATA_TEST_SCAN_H_
