#include "storage/StoreFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/Log.h"
#include "platform/Text.h"

namespace {

constexpr const char* kDefaultAccount = "NetworkService";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Whether a listed entry is a regular file; links and entries of unknown type
// are judged by their target.
bool IsRegularFile(const dirent& entry, const std::string& path) {
  if (entry.d_type == DT_REG) return true;
  // Some file systems leave the type unknown, so stat decides. It follows links: a link to a
  // regular file counts, a dangling one does not.
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

FileStoreHandle::~FileStoreHandle() {
  if (fd != -1) ::close(fd);
}

CStoreFile::CStoreFile(const std::string& name, const std::string& account, const std::string& secret,
                       LogonApi& logonApi)
    : CStoreprotocol(name, "FILE"), user(account), password(secret), logon(logonApi) {}

CStoreFile::~CStoreFile() { ReportOpenFiles(); }

// The directory argument is ignored, and an empty user logs on as kDefaultAccount.
bool CStoreFile::Connect(const std::string&, std::string& error) {
  if (logon.LogOn(user.empty() ? std::string(kDefaultAccount) : user, password)) return true;
  error = logon.lastError;
  return false;
}

bool CStoreFile::Disconnect() { return true; }

int CStoreFile::Open(const std::string& name) {
  ImpersonationScope scope(logon);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return Failed("Open", name, Win32_ErrorText(e), -e);
  }
  openFiles.Store(name, std::make_unique<FileStoreHandle>(fd));
  return 0;
}

int CStoreFile::Write(const std::string& name, const uint8_t* bytes, int length) {
  auto* handle = static_cast<FileStoreHandle*>(openFiles.Find(name));
  if (!handle || handle->fd == -1) return -EBADF;
  if (length < 0) return -EINVAL;
  ImpersonationScope scope(logon);
  int done = 0;
  while (done < length) {
    ssize_t n = ::write(handle->fd, bytes + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing would loop for ever.
      const int e = n < 0 ? errno : EIO;
      return Failed("Write", name, Win32_ErrorText(e), -e);
    }
    done += static_cast<int>(n);
  }
  return length;
}

int CStoreFile::Close(const std::string& name) {
  std::unique_ptr<StoreHandle> handle = openFiles.Erase(name);
  if (!handle) return -EBADF;
  auto* file = static_cast<FileStoreHandle*>(handle.get());
  if (file->fd == -1) return -EBADF;
  const int closed = ::close(file->fd);
  const int e = errno;
  file->fd = -1;
  // Network file systems may report lost writes only here. After EINTR the
  // descriptor is gone and nothing is known: not a failure.
  if (closed != 0 && e != EINTR) return Failed("Close", name, Win32_ErrorText(e), -e);
  return 0;
}

int CStoreFile::Delete(const std::string& name) {
  ImpersonationScope scope(logon);
  if (::unlink(name.c_str()) == 0) return 0;
  const int e = errno;
  return Failed("Delete", name, Win32_ErrorText(e), -e);
}

// The errno value comes back positive; Rename negates it.
int CStoreFile::ReplacingMove(const std::string& from, const std::string& to) {
  // rename() replaces atomically and refuses a file onto a directory (EISDIR)
  // and a directory onto a file (ENOTDIR).
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int CStoreFile::Rename(const std::string& from, const std::string& to) {
  ImpersonationScope scope(logon);
  if (atomicReplace) {
    const int e = ReplacingMove(from, to);
    if (e == 0) return 0;
    if (e != EEXIST) return Failed("Rename", from + " -> " + to, Win32_ErrorText(e), -e);
    atomicReplace = false;
    LOG_MAIN(3) << logName << ": FILE Rename " << from << " -> " << to
                << " : Move over existing atomically not supported";
  }
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    return Fail("FILE Rename: deleting " + to + " failed: " + std::to_string(e) +
                    "!=" + std::to_string(ENOENT) + ":" + Win32_ErrorText(e),
                -e);
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    return Failed("Rename", from + " -> " + to, Win32_ErrorText(e), -e);
  }
  return 0;
}

bool CStoreFile::TryClean(const std::string& pattern) {
  ImpersonationScope scope(logon);
  std::string directory, filePattern;
  SplitPath(pattern, directory, filePattern);
  DirPtr listing(opendir(directory.empty() ? "." : directory.c_str()));
  if (!listing) return true;

  // "/data" becomes "/data/", "/" stays as it is, and an empty directory leaves bare names
  // relative to the current one.
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  bool clean = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and calls
    // in the last round may have set it.
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) {
      if (errno != 0) {
        const int e = errno;
        LOG_MAIN(3) << logName << ": FILE TryClean " << directory << ": " << Win32_ErrorText(e);
        clean = false;
      }
      break;
    }
    if (!MatchWildcard(filePattern, entry->d_name)) continue;
    const std::string path = prefix + entry->d_name;
    if (!IsRegularFile(*entry, path)) continue;
    // For a link this removes the link, not its target.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;  // gone in between: nothing to do
    const int e = errno;
    LOG_MAIN(3) << logName << ": FILE TryClean " << path << " failed: " << Win32_ErrorText(e);
    clean = false;
  }
  return clean;
}

// Names reach this back-end with '/' as the separator, as Linux paths have it.
bool CStoreFile::UsesForwardSlash() { return true; }

// The handle's destructor closes the descriptor, so a close error goes unreported here, unlike in
// Close.
void CStoreFile::FreeHandle(std::unique_ptr<StoreHandle> handle) { handle.reset(); }
