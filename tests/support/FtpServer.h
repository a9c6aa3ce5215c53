// A real vsftpd (the Debian package) for the tests: started from a temporary
// configuration on free loopback ports, and stopped by its process id with
// its sessions. Its
// user lives only in a mount namespace of the server's own, where a copy of
// the account files and a PAM stack of the test's replace the system's, so
// the machine's accounts stay untouched. The user's home is a temporary folder;
// every FTP command is logged, so tests can read what reached the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPorts.h"
#include "ServerProcess.h"
#include "Subprocess.h"
#include "TcpPorts.h"
#include "TempDir.h"

class FtpServer {
 public:
  static constexpr const char* kUser = "hlsup";
  static constexpr const char* kPassword = "up-pass";
  static constexpr unsigned kUid = 64123;

  FtpServer() {
    char pattern[] = "/tmp/ventrix-ftp-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(Path("empty"));
    if (chown(Home().c_str(), kUid, kUid) != 0) return;
    // The control port, then the passive data ports right after it.
    port_ = FreeTcpPorts(1 + kPasvPorts);
    pasvBase_ = port_ + 1;
    if (port_ == 0 || !WriteFiles()) return;
    const std::string mounts = "mount --bind " + Path("pam") + " /etc/pam.d/vsftpd && mount --bind " +
                               Path("passwd") + " /etc/passwd && mount --bind " + Path("shadow") +
                               " /etc/shadow && exec vsftpd " + Path("vsftpd.conf");
    process_ = std::make_unique<ServerProcess>(std::vector<std::string>{"unshare", "-m", "sh", "-c", mounts},
                                               Path("console.log"));
    // Up when it greets; bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
      if (Greets()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;
  ~FtpServer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // The listening daemon (the namespace's shell execs it); its session
  // processes are its children.
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  void Stop() { process_.reset(); }

  // The login directory, as the server reports it.
  std::string Home() const { return Path("home"); }
  std::string HomeFile(const std::string& name) const { return Home() + "/" + name; }
  // A folder under the home, owned by the FTP user.
  std::string MakeFolder(const std::string& name) const {
    const std::string path = HomeFile(name);
    std::filesystem::create_directories(path);
    if (chown(path.c_str(), kUid, kUid) != 0) return {};
    return path;
  }

  // The FTP commands the server received, in order ("DELE /x", "RNFR /y" ...).
  std::vector<std::string> Commands() const {
    static const std::regex line("FTP command: Client \"[^\"]*\", \"(.*)\"$");
    std::vector<std::string> commands;
    std::istringstream log(ReadFile(Path("vsftpd.log")));
    std::smatch m;
    for (std::string l; std::getline(log, l);)
      if (std::regex_search(l, m, line)) commands.push_back(m[1]);
    return commands;
  }
  // Only the commands of the given verbs, say {"DELE", "RNFR", "RNTO"}.
  std::vector<std::string> Commands(const std::vector<std::string>& verbs) const {
    std::vector<std::string> picked;
    for (const std::string& c : Commands())
      for (const std::string& v : verbs)
        if (c.rfind(v + " ", 0) == 0) picked.push_back(c);
    return picked;
  }
  void ClearLog() const { std::ofstream(Path("vsftpd.log"), std::ios::trunc); }

  std::string Logs() const { return ReadFile(Path("console.log")) + ReadFile(Path("vsftpd.log")); }

 private:
  static constexpr int kPasvPorts = 16;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The first of `count` free ports in a row, below the kernel's ephemeral range.
  bool Greets() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = LoopbackAddress(port_);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool greeted = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      char buffer[64];
      greeted = recv(fd, buffer, sizeof buffer, 0) >= 3 && std::string(buffer, 3) == "220";
    }
    close(fd);
    return greeted;
  }

  bool WriteFiles() const {
    const ProcessResult hash = RunProcess({"openssl", "passwd", "-6", kPassword}, 10);
    if (!hash.Ok()) return false;
    std::string crypted = hash.out;
    while (!crypted.empty() && (crypted.back() == '\n' || crypted.back() == '\r')) crypted.pop_back();
    std::ofstream(Path("passwd")) << ReadFile("/etc/passwd") << kUser << ":x:" << kUid << ":" << kUid
                                  << "::" << Home() << ":/bin/sh\n";
    std::ofstream(Path("shadow")) << ReadFile("/etc/shadow") << kUser << ":" << crypted
                                  << ":19000:0:99999:7:::\n";
    std::filesystem::permissions(Path("shadow"), std::filesystem::perms(0600));
    std::ofstream(Path("pam")) << "auth required pam_unix.so\n"
                                  "account required pam_permit.so\n"
                                  "session required pam_permit.so\n";
    std::ofstream(Path("vsftpd.conf"))
        << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
        << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
           "pam_service_name=vsftpd\nsecure_chroot_dir="
        << Path("empty") << "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << pasvBase_
        << "\npasv_max_port=" << pasvBase_ + kPasvPorts - 1
        << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
           "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file="
        << Path("vsftpd.log") << "\n";
    return true;
  }

  std::string dir_;
  uint16_t port_ = 0;
  uint16_t pasvBase_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};
