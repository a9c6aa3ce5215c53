// CStoreprotocol: the storage back-end of one HLS stream. The media library's
// HLS muxer reaches it through txqueue URLs, which name the back-end by an id
// that is checked against the live back-ends, never by its address.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

// One open file of a back-end; each back-end derives its own.
class StoreHandle {
 public:
  virtual ~StoreHandle() = default;
};

class CStoreprotocol {
 public:
  // `protocolName` heads the back-end's failure texts ("FILE", "SFTP", "FTP").
  explicit CStoreprotocol(const std::string& logName, const std::string& protocolName = "");
  CStoreprotocol(const CStoreprotocol&) = delete;
  CStoreprotocol& operator=(const CStoreprotocol&) = delete;
  virtual ~CStoreprotocol();

  // Operations, answering 0 (the byte count for Write) or a negated errno value;
  // Connect, Disconnect and TryClean answer bool.
  virtual bool Connect(const std::string& directory, std::string& error) = 0;
  virtual bool Disconnect() = 0;
  virtual int Open(const std::string& name) = 0;
  virtual int Write(const std::string& name, const uint8_t* bytes, int length) = 0;
  virtual int Close(const std::string& name) = 0;
  virtual int Delete(const std::string& name) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual bool TryClean(const std::string& pattern) = 0;
  virtual bool UsesForwardSlash();
  // The hash text of the server's key that the last connect saw, for the
  // host to show and pin; empty for a back-end without a server key.
  virtual std::string ServerKey() const;
  // Releases one handle of this back-end (closes its file) without touching the map.
  virtual void FreeHandle(std::unique_ptr<StoreHandle> handle) = 0;

  // The id that txqueue URLs carry for this back-end.
  uint64_t Id() const { return id_; }
  // The live back-end with this id, or null. Back-ends are used by their
  // stream's thread only, so the pointer stays valid for that thread's call.
  static CStoreprotocol* FindLive(uint64_t id);

  static bool StaticInit();
  static void StaticExit();

  // Case-sensitive match of the whole name; '*' matches any run, '?' one character.
  static bool MatchWildcard(const std::string& pattern, const std::string& name);
  // Splits at the last '/' or '\\'; a separator at the start gives the directory "/".
  static void SplitPath(const std::string& path, std::string& directory, std::string& file);

  // Logs and releases every file still open. Each derived destructor runs it
  // first, while its own FreeHandle is still in force.
  void ReportOpenFiles();

  class OpenFileMap {
   public:
    StoreHandle* Find(const std::string& name) const;
    void Store(const std::string& name, std::unique_ptr<StoreHandle> handle);
    std::unique_ptr<StoreHandle> Erase(const std::string& name);
    size_t Count() const { return files_.size(); }

   private:
    friend class CStoreprotocol;
    std::unordered_map<std::string, std::unique_ptr<StoreHandle>> files_;
  };

  OpenFileMap openFiles;
  std::string logName;
  std::string protocolName;
  // Why the connection to the server was given up; null while it stands.
  // Every operation then answers kBrokenResult at once, until the next Connect.
  const char* brokenBy = nullptr;
  static constexpr int kBrokenResult = -ETIMEDOUT;
  // Why the last failed operation failed, for the stream's status text: the
  // back-end's own text (see Fail), else one the txqueue bridge makes.
  std::string failureText;
  // Files whose write or close failed since their open: never moved into place.
  std::unordered_set<std::string> failedFiles;

  // Logs a failure at level 2 after the log name, keeps its text as the
  // failure text and answers `result` (a negated errno value).
  int Fail(const std::string& text, int result);
  // Fail with the text "PROTOCOL operation name failed: why".
  int Failed(const char* operation, const std::string& name, const std::string& why, int result);
  // The text of a wait for the server that ran into its limit.
  static std::string NoAnswerWithin(long seconds);
  // Asked while the back-end waits for its server; true ends the wait. The
  // stream installs its host's time-out check here; empty asks nothing.
  std::function<bool()> interruptCheck;
  // Why a wait ended when the check said time is up.
  static constexpr const char* kEndedByHost = "ended by the host's time-out";
  // Its answer; asked from inside the libraries' waits, so it never throws.
  bool Interrupted() const noexcept {
    try {
      return interruptCheck && interruptCheck();
    } catch (...) {
      return false;
    }
  }

 protected:
  // Gives the connection up for `reason` (a first reason stays): the
  // back-end cuts it, and every operation fails at once from then on.
  // Answers kBrokenResult.
  int GiveUp(const char* reason);
  // Shuts the connection down, so that nothing waits on the server again.
  virtual void CutConnection();

 private:
  uint64_t id_;
};
