// A stand-in for the connection manager's logon pipe server that counts every request and
// answers from a script: tests see exactly what pipe traffic an agent connection makes, and can
// make the replies wrong. It serves "\\.\pipe\KelmarsdenConnectManager" of the current machine
// with one instance, on a thread of its own, until destroyed.
//
// Answers: logon (17) reply 21 with status logon_status and handle kFakeLogonHandle; set thread
// token (18) and release (19) reply 20 with status 0; process id (22) reply 23 with this
// process's id. No token travels: the thread that asked is not changed.
#ifndef NTTSA_KELSMANT_TESTDATA_FAKE_LOGON_SERVER_H_
#define NTTSA_KELSMANT_TESTDATA_FAKE_LOGON_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

inline constexpr uint32_t kFakeLogonHandle = 0x00C0FFEE;

class FakeLogonServer {
 public:
  enum class Reply {
    kNormal,
    kShort,      // 8 bytes fewer than the code needs
    kWrongCode,  // reply code 22, which answers nothing
  };

  FakeLogonServer();
  ~FakeLogonServer();
  FakeLogonServer(const FakeLogonServer&) = delete;
  FakeLogonServer& operator=(const FakeLogonServer&) = delete;

  bool listening() const { return pipe_ != 0xFFFFFFFFu; }
  // Requests of `code` received so far.
  int Count(uint32_t code) const;
  int Total() const;
  void SetReply(uint32_t request_code, Reply reply);
  void SetLogonStatus(uint32_t status) { logon_status_ = status; }
  // The texts and length of the last logon request.
  std::string last_user() const;
  std::string last_domain() const;
  std::string last_password() const;
  uint32_t last_logon_length() const;

 private:
  void Serve();
  uint32_t Answer(const uint8_t* request, uint32_t length, uint8_t* reply);

  uint32_t pipe_ = 0xFFFFFFFFu;
  std::atomic<uint32_t> logon_status_{0};
  mutable std::mutex mutex_;
  std::map<uint32_t, int> counts_;       // guarded by mutex_
  std::map<uint32_t, Reply> replies_;    // guarded by mutex_
  std::string user_, domain_, password_;  // guarded by mutex_
  uint32_t logon_length_ = 0;             // guarded by mutex_
  std::thread thread_;
};

#endif  // NTTSA_KELSMANT_TESTDATA_FAKE_LOGON_SERVER_H_
