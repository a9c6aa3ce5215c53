// CStoreCurl: the base of the storage back-ends that reach their server
// through libcurl. Each open file is one upload on the back-end's multi
// handle: it pauses whenever it has no data, each Write feeds it and drives
// libcurl until every byte is taken, and Close lets it end.
// Every wait for the server is bounded (libcurl's connect, low-speed and
// reply limits, and a watch of each transfer that also asks the host's
// check): once a transfer has timed out, the connection is given up and every
// operation fails at once until the next Connect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/CurlHandles.h"
#include "storeprotocol/Storeprotocol.h"

class CStoreCurl;

// What the progress function of one transfer watches while a call of the
// back-end waits on it: the host's check, and how long no byte has moved.
struct CurlWatch {
  CStoreCurl* store = nullptr;
  bool waiting = false;
  std::chrono::milliseconds stallLimit{0};  // 0: none of its own
  curl_off_t bytes = 0;
  std::chrono::steady_clock::time_point moved;
  const char* endedBy = nullptr;  // why the watch ended the transfer
  char errorText[CURL_ERROR_SIZE] = {};
};

// How libcurl ended a transfer on the multi handle, also when another
// transfer's loop read the message; each easy handle's private pointer.
struct CurlEnding {
  bool done = false;
  CURLcode result = CURLE_OK;
};

// One open file: its upload transfer.
class CurlTransfer : public StoreHandle, public CurlEnding {
 public:
  CurlWatch watch;  // outlives the easy handle, which calls it
  CurlEasyPtr easy;
  bool paused = false;     // the read callback paused it for lack of data
  bool finishing = false;  // set by Close: the next empty read ends the upload
  // The bytes of the running Write that libcurl has not taken yet.
  const uint8_t* pending = nullptr;
  size_t pendingLength = 0;
  bool reported = false;  // the result has been answered once
};

// 0, or the negated errno value for a libcurl result.
int CurlErrorToErrno(CURLcode code);
size_t CurlDiscardBody(char* data, size_t size, size_t count, void* user);

class CStoreCurl : public CStoreprotocol {
 public:
  // The limits of a stalled server: a reply (libcurl's default is two
  // minutes), and a time without a byte moving (libcurl's low-speed limit,
  // and the watch while a write or close waits).
  static constexpr long kReplyLimitS = 5;
  static constexpr long kStallLimitS = 5;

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

  // URL, port, credentials and interface of one transfer to scheme://host/path,
  // with the limits of its waits and its watch.
  CURLcode SetupEasy(CURL* easy, const std::string& path, CurlWatch& watch);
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
  // Every socket of this back-end's transfers, so that giving up reaches
  // them all, and the poll those that are still connecting. Goes after the
  // multi handle, whose connections close their sockets.
  std::vector<int> sockets;
  CurlMultiPtr multi;

 protected:
  CStoreCurl(const std::string& logName, const std::string& scheme, const std::string& host,
             const std::string& user, const std::string& password, const std::string& interfaceName,
             int port);

  // Runs a transfer without a file to its end, with its waits watched; a
  // time-out gives the connection up. It runs on the multi handle, so it
  // takes a connection (and its login) that the handle keeps from earlier
  // transfers, and leaves its own there for later ones.
  // `connected` runs after success, while the connection still stands.
  CURLcode Perform(CURL* easy, CurlWatch& watch, const std::function<void()>& connected = nullptr);
  // The errno value of a transfer's end; a time-out gives the connection up.
  int Ended(CURLcode code, const CurlWatch& watch);
  // Why a transfer failed, for the log and the status text.
  static std::string FailureText(CURLcode code, const CurlWatch& watch);
  // Failed, with why the transfer failed.
  int TransferFailed(const char* what, const std::string& name, CURLcode code, const CurlWatch& watch,
                     int result);

 private:
  // Shuts every socket of this back-end's transfers down.
  void CutConnection() override;
  // Waits for the multi handle's sockets, and for the ones still connecting.
  bool Poll(CURLM* handle);
  // Hands each ended transfer's result to that transfer.
  void CollectMessages();
};
