// A real OpenSSH sshd for the tests: started from a temporary configuration
// with its own host key on a free loopback port, serving SFTP with the
// internal server, logging the current user on with keys from a temporary
// authorized-keys file (a password is allowed but none is known), and stopped
// by its process id with its sessions. The client keys live in the same folder.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "LoopbackPorts.h"
#include "ServerProcess.h"
#include "Subprocess.h"
#include "TcpPorts.h"
#include "TempDir.h"

class SshServer {
 public:
  static constexpr const char* kPassPhrase = "pass-phrase";

  SshServer() {
    char pattern[] = "/tmp/ventrix-sshd-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    if (!MakeKey("host_key", "") || !MakeKey("client_key", "") || !MakeKey("encrypted_key", kPassPhrase) ||
        !MakeKey("stranger_key", ""))
      return;
    std::ofstream(Path("authorized_keys"))
        << ReadFile(Path("client_key.pub")) << ReadFile(Path("encrypted_key.pub"));
    port_ = FreeTcpPort();
    WriteConfig();
    // sshd insists on its privilege separation folder.
    mkdir("/run/sshd", 0755);
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", Path("sshd_config")}, Path("sshd.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
      if (Answers()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // The listening daemon; its session processes are its children.
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  void Stop() { process_.reset(); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Log() const { return ReadFile(Path("sshd.log")); }

  // The log from byte `from` on, once every session that began there has been
  // logged as ended (sshd logs what a client tried by then); bounded.
  std::string LogOfEndedSessions(size_t from,
                                 std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::string log = Log();
      log.erase(0, std::min(from, log.size()));
      const size_t begun = Count(log, "Connection from ");
      const size_t ended = Count(log, "Disconnected from ") + Count(log, "Connection closed by ") +
                           Count(log, "Connection reset by ");
      if (ended >= begun || std::chrono::steady_clock::now() >= deadline) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Private keys: authorized, authorized behind kPassPhrase, not authorized.
  std::string ClientKeyFile() const { return Path("client_key"); }
  std::string ClientKeyText() const { return ReadFile(ClientKeyFile()); }
  std::string EncryptedKeyFile() const { return Path("encrypted_key"); }
  std::string StrangerKeyFile() const { return Path("stranger_key"); }

  // The SHA-1 hash of the host key as ssh-keygen reports it, in lower-case
  // hex pairs joined by ':'.
  std::string HostKeyHash() const {
    const ProcessResult r = RunProcess({"ssh-keygen", "-l", "-E", "sha1", "-f", Path("host_key.pub")}, 10);
    const size_t at = r.out.find("SHA1:");
    if (!r.Ok() || at == std::string::npos) return "";
    std::istringstream in(r.out.substr(at + 5));
    std::string b64;
    in >> b64;
    std::string hex;
    for (unsigned char byte : Base64Decode(b64)) {
      static const char digits[] = "0123456789abcdef";
      if (!hex.empty()) hex += ':';
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    return hex;
  }

 private:
  bool MakeKey(const std::string& name, const std::string& passPhrase) {
    return RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", passPhrase, "-C", name, "-f", Path(name)},
                      30)
        .Ok();
  }

  void WriteConfig() const {
    std::ofstream c(Path("sshd_config"));
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << Path("host_key") << "\n"
      << "PidFile none\n"
      << "AuthorizedKeysFile " << Path("authorized_keys") << "\n"
      << "StrictModes no\n"
      << "UsePAM no\n"
      << "PermitRootLogin yes\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "Subsystem sftp internal-sftp\n"
      << "LogLevel VERBOSE\n";
  }

  bool Answers() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(port_);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  static std::string Base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char ch : text) {
      const size_t v = alphabet.find(ch);
      if (v == std::string::npos) break;
      bits = (bits << 6) | static_cast<unsigned>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    return out;
  }

  std::string dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};

// The client side's environment for the duration of a test: libssh asks an
// agent and reads ~/.ssh at connect, so no agent is named and HOME points to
// an empty folder of its own. (Debian's libssh takes the home folder from the
// user database, not from HOME; the test server accepts none of its keys.)
class SshClientHome {
 public:
  SshClientHome() {
    char pattern[] = "/tmp/ventrix-home-XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    if (const char* h = getenv("HOME")) oldHome_ = h, hadHome_ = true;
    if (const char* a = getenv("SSH_AUTH_SOCK")) oldAgent_ = a, hadAgent_ = true;
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
  }
  SshClientHome(const SshClientHome&) = delete;
  SshClientHome& operator=(const SshClientHome&) = delete;
  ~SshClientHome() {
    if (hadHome_)
      setenv("HOME", oldHome_.c_str(), 1);
    else
      unsetenv("HOME");
    if (hadAgent_) setenv("SSH_AUTH_SOCK", oldAgent_.c_str(), 1);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Path() const { return dir_; }

 private:
  std::string dir_, oldHome_, oldAgent_;
  bool hadHome_ = false, hadAgent_ = false;
};
