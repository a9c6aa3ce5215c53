// A real icecast2 (the Debian package) for the tests: started from a temporary
// configuration on free loopback ports, with a Shoutcast v1 mount, and stopped
// by its process id. As root it drops to its own user, which it insists on.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "HttpClient.h"
#include "ServerProcess.h"
#include "TcpPorts.h"
#include "TempDir.h"

class IcecastServer {
 public:
  static constexpr const char* kSourceUser = "source";
  static constexpr const char* kSourcePassword = "src-pass";
  static constexpr const char* kAdminUser = "admin";
  static constexpr const char* kAdminPassword = "adm-pass";
  // Sources on the Shoutcast port (Port() + 1) feed this mount.
  static constexpr const char* kShoutcastMount = "/v1.mp3";

  IcecastServer() {
    char pattern[] = "/tmp/ventrix-icecast-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    port_ = FreeTcpPorts(2);  // and the Shoutcast port after it
    WriteConfig();
    Start();
  }
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;
  ~IcecastServer() {
    process_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Stops the server (its sources lose their connection) until Start.
  void Stop() {
    process_.reset();
    ready_ = false;
  }

  // Starts the server on its ports again; true when it answers.
  bool Start() {
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"icecast2", "-c", Path("icecast.xml")}, Path("console.log"));
    // Up when the admin pages answer; bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
      if (HttpGet(port_, "/admin/stats", kAdminUser, kAdminPassword, 1000).status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready_;
  }

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  // What the server logged, for failure messages.
  std::string Logs() const { return ReadFile("error.log") + ReadFile("console.log"); }

  std::string StatsXml() const { return HttpGet(port_, "/admin/stats", kAdminUser, kAdminPassword).body; }

  // The text of one element of a mount's statistics; empty when the mount or the element is missing.
  std::string SourceStat(const std::string& mount, const std::string& element) const {
    pugi::xml_document doc;
    if (!doc.load_string(StatsXml().c_str())) return {};
    const pugi::xml_node source =
        doc.child("icestats").find_child_by_attribute("source", "mount", mount.c_str());
    return source.child(element.c_str()).text().get();
  }

  // Waits until the element reads `value` (any text when `value` is empty).
  bool WaitForStat(const std::string& mount, const std::string& element, const std::string& value = {},
                   int timeoutMs = 5000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::string seen = SourceStat(mount, element);
      if (value.empty() ? !seen.empty() : seen == value) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::string Path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

  std::string ReadFile(const std::string& name) const { return ::ReadFile(Path(name)); }

  void WriteConfig() {
    std::string security;
    if (geteuid() == 0) {
      security =
          "<security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner>"
          "</security>";
      const passwd* pw = getpwnam("icecast2");
      const group* gr = getgrnam("icecast");
      if (pw && gr && chown(dir_.c_str(), pw->pw_uid, gr->gr_gid) != 0) return;
    }
    std::ofstream out(Path("icecast.xml"));
    out << "<icecast>\n"
           "<location>loopback</location><admin>test@localhost</admin>\n"
           "<limits><clients>50</clients><sources>20</sources><queue-size>1048576</queue-size>"
           "<client-timeout>30</client-timeout><header-timeout>5</header-timeout>"
           "<source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>"
           "<burst-size>65536</burst-size></limits>\n"
           "<authentication><source-password>"
        << kSourcePassword << "</source-password><admin-user>" << kAdminUser
        << "</admin-user><admin-password>" << kAdminPassword
        << "</admin-password></authentication>\n"
           "<hostname>127.0.0.1</hostname>\n"
           "<listen-socket><port>"
        << port_ << "</port><bind-address>127.0.0.1</bind-address><shoutcast-mount>" << kShoutcastMount
        << "</shoutcast-mount></listen-socket>\n"
           "<fileserve>1</fileserve>\n"
           "<paths><basedir>/usr/share/icecast2</basedir><logdir>"
        << dir_ << "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin"
        << "</adminroot><pidfile>" << Path("icecast.pid")
        << "</pidfile></paths>\n"
           "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
           "</logging>\n"
        << security << "\n</icecast>\n";
  }

  std::string dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};
