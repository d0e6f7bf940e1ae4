// The global target: the one object of the agent per process for what belongs to no connection
// (making and ending connections, naming the target service and its type), and the table of
// live connections behind the 32-bit connection handles the entries hand out.
//
// A connection handle is an id the target issued, never an address: the entries look every
// handle up, and one that was never issued or was released finds nothing.
//
// The order of the virtual operations is part of the agent's design: destructor, Connect,
// GetTargetServiceType, GetTargetServiceAddress, Release, ScanTargetServiceName.
//
// Thread safety: every connection thread of the process shares the target; the connection
// table is guarded, the rest holds no per-call state.
#ifndef NTTSA_KELSMANT_SM_TARGET_H_
#define NTTSA_KELSMANT_SM_TARGET_H_

#include <cstdint>
#include <map>
#include <mutex>

class SMNtConnection;

class SMTargetBase {
 public:
  SMTargetBase() = default;
  SMTargetBase(const SMTargetBase&) = delete;
  SMTargetBase& operator=(const SMTargetBase&) = delete;

  // slot 0
  virtual ~SMTargetBase() = default;
  // slot 1: a new logged-on connection's handle through *handle (0 on failure).
  virtual uint32_t Connect(uint32_t* handle, const char* service_name, const char* user_name,
                           const void* authentication) = 0;
  // slot 2: the type and version texts (buffers of 41 and 11 bytes); the name is not used.
  virtual uint32_t GetTargetServiceType(const char* service_name, char* type_text,
                                        char* version_text) = 0;
  // slot 3: not supported.
  virtual uint32_t GetTargetServiceAddress(uint32_t value1, uint32_t value2, uint32_t value3);
  // slot 4: releases and deletes the connection of *handle and clears the handle.
  virtual uint32_t Release(uint32_t* handle);
  // slot 5: the list of one name, this computer's: sequence 0 gives it (sequence 1), any other
  // ends the list (sequence 0xFFFFFFFF); a list already ended answers -131112.
  virtual uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern,
                                         char* name) = 0;

  // The live connection of `handle`, or null.
  SMNtConnection* Find(uint32_t handle);
  uint32_t live_connections();

 protected:
  // Enters a connection; its new handle, or 0 when the table is full.
  uint32_t Register(SMNtConnection* connection);
  // Takes a connection out of the table; null for an unknown handle.
  SMNtConnection* Unregister(uint32_t handle);

 private:
  std::mutex mutex_;
  std::map<uint32_t, SMNtConnection*> connections_;  // guarded by mutex_
  uint32_t next_handle_ = 1;                         // guarded by mutex_
};

class SMNtTarget : public SMTargetBase {
 public:
  ~SMNtTarget() override;
  uint32_t Connect(uint32_t* handle, const char* service_name, const char* user_name,
                   const void* authentication) override;
  uint32_t GetTargetServiceType(const char* service_name, char* type_text,
                                char* version_text) override;
  uint32_t ScanTargetServiceName(uint32_t* sequence, const char* pattern, char* name) override;
};

// The process's target: made by the library's load, deleted by its unload (and by tests that
// link the agent directly).
SMTargetBase* GlobalTarget();
void CreateGlobalTarget();
void DeleteGlobalTarget();

#endif  // NTTSA_KELSMANT_SM_TARGET_H_
