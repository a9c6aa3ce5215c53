/*
 * Keeps the registry of live storage back-ends and the helpers they share. Construction gives a
 * back-end its id and enters it in a map, where the bridge finds it by the id in a txqueue URL;
 * destruction takes it out. Fail leaves a reason in the object, which the bridge then keeps
 * instead of composing its own. One mutex guards the map and the id counter, another the protocol
 * registration.
 */
#include "storeprotocol/Storeprotocol.h"

#include <atomic>
#include <mutex>

#include "log/Log.h"
#include "storage/StoreCurl.h"
#include "storage/StoreSftp.h"
#include "storeprotocol/StoreBridge.h"

namespace {

// The live back-ends by id. Ids are never reused, so a URL of a back-end that
// is gone can not reach a newer one.
struct LiveStores {
  std::mutex mutex;
  std::unordered_map<uint64_t, CStoreprotocol*> byId;
  uint64_t nextId = 1;
};

LiveStores& Live() {
  static LiveStores live;
  return live;
}

std::mutex registrationMutex;
bool registered = false;

}  // namespace

CStoreprotocol::CStoreprotocol(const std::string& name, const std::string& protocol)
    : logName(name), protocolName(protocol) {
  LiveStores& live = Live();
  std::lock_guard lock(live.mutex);
  // Ids start at 1, so 0 finds nothing. The entry exists before the derived constructor has run,
  // so the id must not be used until construction is complete.
  id_ = live.nextId++;
  live.byId.emplace(id_, this);
}

CStoreprotocol::~CStoreprotocol() {
  {
    // The inner block drops the lock before the remaining handles close, so a slow close does not
    // hold up other back-ends' lookups.
    LiveStores& live = Live();
    std::lock_guard lock(live.mutex);
    live.byId.erase(id_);
  }
  // The derived destructor has released its handles already; what is left
  // goes with the map, each handle closing its own file.
  openFiles.files_.clear();
}

CStoreprotocol* CStoreprotocol::FindLive(uint64_t id) {
  LiveStores& live = Live();
  std::lock_guard lock(live.mutex);
  auto it = live.byId.find(id);
  return it == live.byId.end() ? nullptr : it->second;
}

bool CStoreprotocol::UsesForwardSlash() { return true; }

std::string CStoreprotocol::ServerKey() const { return std::string(); }

int CStoreprotocol::Fail(const std::string& text, int result) {
  LOG_MAIN(2) << logName << ": " << text;
  failureText = text;
  return result;
}

int CStoreprotocol::Failed(const char* operation, const std::string& name, const std::string& why,
                           int result) {
  return Fail(protocolName + " " + operation + " " + name + " failed: " + why, result);
}

std::string CStoreprotocol::NoAnswerWithin(long seconds) {
  return "no answer from the server within " + std::to_string(seconds) + " s";
}

int CStoreprotocol::GiveUp(const char* reason) {
  // The first reason stays; a later call still cuts the connection but does not replace it.
  if (!brokenBy) brokenBy = reason;
  CutConnection();
  return kBrokenResult;
}

void CStoreprotocol::CutConnection() {}

bool CStoreprotocol::StaticInit() {
  std::lock_guard lock(registrationMutex);
  // The flag outlives StaticExit, so a later StaticInit does not register the protocol twice.
  if (!registered) {
    int r = txqueue_register_protocol();
    if (r < 0) {
      LOG_MAIN(2) << "ffurl_register_protocol failed: " << r;
      return false;
    }
    registered = true;
  }
  if (!CStoreCurl::StaticInit()) return false;
  if (!CStoreSftp::StaticInit()) {
    CStoreCurl::StaticExit();
    return false;
  }
  return true;
}

void CStoreprotocol::StaticExit() {
  CStoreSftp::StaticExit();
  CStoreCurl::StaticExit();
}

// Matches the whole name, case-sensitively, without recursion. With "*.ts" and "a.ts.ts" the first
// ".ts" uses up the pattern at index 4, so the star takes more until the last ".ts" fits.
bool CStoreprotocol::MatchWildcard(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0;
  size_t starAt = std::string::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      starName = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starAt != std::string::npos) {
      // Back to the last '*', which swallows one more character.
      p = starAt + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "live/a.ts" gives "live" and "a.ts", "/a.ts" gives "/" and "a.ts"; a trailing separator leaves
// the file empty. The directory must not be the path's own string, as it is written first.
void CStoreprotocol::SplitPath(const std::string& path, std::string& directory, std::string& file) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) {
    directory.clear();
    file = path;
    return;
  }
  directory = at == 0 ? std::string("/") : path.substr(0, at);
  file = path.substr(at + 1);
}

void CStoreprotocol::ReportOpenFiles() {
  // The map is emptied first, so FreeHandle never meets a half-walked map.
  auto files = std::move(openFiles.files_);
  openFiles.files_.clear();
  for (auto& [name, handle] : files) {
    LOG_MAIN(3) << logName << ": File " << name << " has not been closed";
    FreeHandle(std::move(handle));
  }
}

StoreHandle* CStoreprotocol::OpenFileMap::Find(const std::string& name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second.get();
}

void CStoreprotocol::OpenFileMap::Store(const std::string& name, std::unique_ptr<StoreHandle> handle) {
  // An earlier handle under the same name is destroyed here.
  files_[name] = std::move(handle);
}

std::unique_ptr<StoreHandle> CStoreprotocol::OpenFileMap::Erase(const std::string& name) {
  auto it = files_.find(name);
  if (it == files_.end()) return nullptr;
  std::unique_ptr<StoreHandle> handle = std::move(it->second);
  files_.erase(it);
  return handle;
}
