#include "storage/StoreFtp.h"

#include <cerrno>
#include <string>
#include <vector>

#include "log/Log.h"

namespace {

// a joined with b: no separator is doubled, and an empty a adds none.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The pattern's directory: empty without a separator, "/" for a name directly under the root.
std::string DirectoryPart(const std::string& pattern) {
  const size_t at = pattern.find_last_of("/\\");
  if (at == std::string::npos) return {};
  return at == 0 ? std::string("/") : pattern.substr(0, at);
}

// Builds a command list; null when memory runs out.
CurlSlistPtr Commands(const std::vector<std::string>& lines) {
  CurlSlistPtr list;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace

long FtpFileNameCollector(const void* fileInfo, void* names, int) {
  const auto* info = static_cast<const curl_fileinfo*>(fileInfo);
  if (info->filename) static_cast<std::vector<std::string>*>(names)->push_back(info->filename);
  return CURL_CHUNK_BGN_FUNC_SKIP;
}

CStoreFtp::CStoreFtp(const std::string& name, const std::string& server, const std::string& account,
                     const std::string& secret, const std::string& localAddress, int serverPort)
    : CStoreCurl(name, "ftp", server, account, secret, localAddress, serverPort) {}

CStoreFtp::~CStoreFtp() { ReportOpenFiles(); }

bool CStoreFtp::UsesForwardSlash() { return true; }

CURLcode CStoreFtp::SetCurlOptions(CURL* easy) {
  CURLcode code = curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_FTP_USE_EPRT, 1L);
  return code;
}

void CStoreFtp::OnConnected(CURL* probe) {
  const char* path = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_FTP_ENTRY_PATH, &path) == CURLE_OK && path) {
    entryPath = path;
    return;
  }
  LOG_MAIN(2) << logName << " *** NO entry path";
}

std::string CStoreFtp::Absolute(const std::string& name) const {
  if (name.empty() || name[0] == '/' || entryPath.empty()) return name;
  return Join(entryPath, name);
}

int CStoreFtp::RunCommands(const char* what, const std::string& name, const std::string& path,
                           const std::vector<std::string>& lines) {
  if (brokenBy) return kBrokenResult;
  CurlWatch watch;  // outlives the easy handle, which calls it
  CurlEasyPtr easy(curl_easy_init());
  if (!easy) return -ENOMEM;
  if (const CURLcode code = SetupEasy(easy.get(), path, watch); code != CURLE_OK)
    return CurlErrorToErrno(code);
  CurlSlistPtr commands = Commands(lines);
  if (!commands) return -ENOMEM;
  CURLcode code = curl_easy_setopt(easy.get(), CURLOPT_POSTQUOTE, commands.get());
  if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, CurlDiscardBody);
  if (code != CURLE_OK) return CurlErrorToErrno(code);
  code = Perform(easy.get(), watch);
  if (code == CURLE_OK) return 0;
  return TransferFailed(what, name, code, watch, watch.endedBy ? kBrokenResult : CurlErrorToErrno(code));
}

int CStoreFtp::Delete(const std::string& name) {
  const std::string path = Absolute(name);
  return RunCommands("Delete", name, path, {"DELE " + path});
}

int CStoreFtp::Rename(const std::string& from, const std::string& to) {
  const std::string source = Absolute(from);
  const std::string target = Absolute(to);
  // The transfer reaches the source file, so a missing source fails it
  // before any command. An existing target goes first; its deletion may
  // fail. Not atomic: in between, the target does not exist.
  return RunCommands("Rename", from + " -> " + to, source,
                     {"*DELE " + target, "RNFR " + source, "RNTO " + target});
}

bool CStoreFtp::TryClean(const std::string& pattern) {
  const std::string directoryPart = DirectoryPart(pattern);
  const size_t separator = pattern.find_last_of("/\\");
  const std::string filePattern = separator == std::string::npos ? pattern : pattern.substr(separator + 1);
  if (brokenBy) return false;
  std::vector<std::string> names;
  {
    CurlWatch watch;  // outlives the easy handle, which calls it
    CurlEasyPtr easy(curl_easy_init());
    if (!easy) return false;
    // The URL's last part is the pattern, which libcurl matches against the
    // listing. libcurl takes it from the URL unescaped, so a character that a
    // URL can not carry as it is ('?' starts a query) widens it to '*', and
    // the names are matched once more below.
    std::string listing = pattern.substr(0, separator == std::string::npos ? 0 : separator + 1);
    for (const char c : filePattern) {
      const auto byte = static_cast<unsigned char>(c);
      listing += c == '?' || c == '#' || c == '%' || byte <= 0x20 || byte >= 0x7F ? '*' : c;
    }
    if (SetupEasy(easy.get(), listing, watch) != CURLE_OK) return false;
    curl_easy_setopt(easy.get(), CURLOPT_WILDCARDMATCH, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CHUNK_BGN_FUNCTION, FtpFileNameCollector);
    curl_easy_setopt(easy.get(), CURLOPT_CHUNK_DATA, &names);
    const CURLcode code = Perform(easy.get(), watch);
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) return true;  // nothing matched
    if (code != CURLE_OK) return false;
  }
  const std::string directory = !pattern.empty() && pattern[0] != '/' && !entryPath.empty()
                                    ? Join(entryPath, directoryPart)
                                    : directoryPart;
  bool clean = true;
  for (const std::string& name : names)
    if (MatchWildcard(filePattern, name) && Delete(Join(directory, name)) < 0) clean = false;
  return clean;
}
