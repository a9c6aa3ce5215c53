// Debian's nginx with its RTMP module as a live RTMP server on 127.0.0.1, with
// one application "live": a server that refuses what ffmpeg's listener takes
// (an application it lacks, a stream name already being published). It runs
// in the foreground, without a master process, in a folder of its own, and is
// stopped by its process id.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "FfmpegListener.h"
#include "ServerProcess.h"
#include "TcpPorts.h"
#include "TempDir.h"

class NginxRtmp {
 public:
  static constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

  static bool Available() { return std::ifstream(kModule).good() && std::ifstream("/usr/sbin/nginx").good(); }

  NginxRtmp() : port_(FreeTcpPort()) {
    std::ofstream(dir_.File("nginx.conf"))
        << "load_module " << kModule << ";\n"
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir_.File("nginx.pid") << ";\n"
        << "error_log " << dir_.File("error.log") << " info;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; } } }\n";
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.Path(), "-c", dir_.File("nginx.conf"), "-e",
                                 dir_.File("error.log")},
        dir_.File("out.log"));
  }

  uint16_t Port() const { return port_; }

  // Waits at most 10 s for the listening socket.
  bool WaitListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (TcpListening(port_)) return true;
      if (!process_->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Log() const { return ReadFile(dir_.File("error.log")) + ReadFile(dir_.File("out.log")); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ServerProcess> process_;
};
