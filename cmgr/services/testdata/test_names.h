// The names under which the test libraries export their entries, as service records spell them.
#ifndef CMGR_SERVICES_TESTDATA_TEST_NAMES_H_
#define CMGR_SERVICES_TESTDATA_TEST_NAMES_H_

inline constexpr char kTestTsaLibrary[] = "KELTESTTSA.DLL";
inline constexpr char kTestResponderLibrary[] = "KELTESTRESP.DLL";
// The decorated names of SMTsaApiTable and SMTsaResponder::New.
inline constexpr char kApiTableEntryName[] = "?SMTsaApiTable@@YAPAU_SMServiceApi@@XZ";
inline constexpr char kResponderEntryName[] =
    "?New@SMTsaResponder@@SAPAV1@PAVSMTransport@@PAU_SMServiceApi@@PAU_SMVersion@@PAK@Z";
// A table without a connect entry, for refusals.
inline constexpr char kNoConnectTableEntryName[] = "?SMTsaNoConnectTable@@YAPAU_SMServiceApi@@XZ";

#endif  // CMGR_SERVICES_TESTDATA_TEST_NAMES_H_
