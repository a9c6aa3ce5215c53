// CStoreCurl: the base of the storage back-ends that reach their server
// through libcurl. Each open file is one upload on the back-end's multi
// handle: it pauses whenever it has no data, each Write feeds it and drives
// libcurl until every byte is taken, and Close lets it end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/CurlHandles.h"
#include "storeprotocol/Storeprotocol.h"

// One open file: its upload transfer.
class CurlTransfer : public StoreHandle {
 public:
  CurlEasyPtr easy;
  bool paused = false;     // the read callback paused it for lack of data
  bool finishing = false;  // set by Close: the next empty read ends the upload
  // The bytes of the running Write that libcurl has not taken yet.
  const uint8_t* pending = nullptr;
  size_t pendingLength = 0;
  // How libcurl ended the upload, also when another transfer's loop read the message.
  bool done = false;
  CURLcode result = CURLE_OK;
  bool reported = false;  // the result has been answered once
};

// 0, or the negated errno value for a libcurl result.
int CurlErrorToErrno(CURLcode code);
size_t FtpUploadReadCallback(char* buffer, size_t size, size_t count, void* transfer);
size_t CurlDiscardBody(char* data, size_t size, size_t count, void* user);

class CStoreCurl : public CStoreprotocol {
 public:
  ~CStoreCurl() override;

  bool Connect(const std::string& directory, std::string& error) override;
  bool Disconnect() override;
  int Open(const std::string& name) override;
  int Write(const std::string& name, const uint8_t* bytes, int length) override;
  int Close(const std::string& name) override;
  void FreeHandle(std::unique_ptr<StoreHandle> handle) override;

  // The subclass's options for every easy handle that SetupEasy prepares.
  virtual CURLcode SetCurlOptions(CURL* easy);
  // Called with the connect probe after it succeeded.
  virtual void OnConnected(CURL* probe);

  // URL, port, credentials and interface of one transfer to scheme://host/path.
  CURLcode SetupEasy(CURL* easy, const std::string& path);
  // Drives the multi handle until the transfer waits for data or has ended.
  int RunTransfer(CurlTransfer& transfer);

  static bool StaticInit();
  static void StaticExit();

  std::string scheme;
  std::string host;
  std::string user;
  std::string password;
  std::string interfaceName;  // local interface or address; empty: none
  int port;                   // 0: none set
  CurlMultiPtr multi;

 protected:
  CStoreCurl(const std::string& logName, const std::string& scheme, const std::string& host,
             const std::string& user, const std::string& password, const std::string& interfaceName,
             int port);

 private:
  // Hands each ended transfer's result to that transfer.
  void CollectMessages();
};
