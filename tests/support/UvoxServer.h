// The Ultravox 2.1 test server (tests/peers/uvox_server.py) on 127.0.0.1 with
// a free port, stopped by its process id when the test ends. It records every
// message it receives and writes the audio payloads to a file of their own.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"

struct UvoxRecord {
  unsigned type = 0;
  std::string payload;  // bytes
};

class UvoxServer {
 public:
  explicit UvoxServer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"python3",     std::string(VENTRIX_TEST_DIR) + "/peers/uvox_server.py",
                                  "--port-file", dir_.File("port"),
                                  "--record",    dir_.File("record"),
                                  "--audio",     dir_.File("audio")};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ServerProcess>(argv, dir_.File("log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && process_->Running()) {
      std::ifstream f(dir_.File("port"));
      int p = 0;
      if (f >> p)
        port_ = static_cast<uint16_t>(p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~UvoxServer() { process_->Stop(); }

  // 0 when the server did not start.
  uint16_t Port() const { return port_; }

  // The server dies at once (SIGKILL): the kernel resets its connections.
  void Kill() {
    if (process_->Pid() > 0) kill(process_->Pid(), SIGKILL);
    process_->Ended(5000);
  }

  // The messages received so far, in order.
  std::vector<UvoxRecord> Messages() const {
    std::vector<UvoxRecord> out;
    std::ifstream f(dir_.File("record"));
    for (std::string line; std::getline(f, line);) {
      std::string type, hex;
      if (line.rfind("auth ", 0) == 0) continue;
      std::istringstream words(line);
      words >> type >> hex;
      UvoxRecord r;
      r.type = std::stoul(type, nullptr, 16);
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        r.payload += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
      out.push_back(r);
    }
    return out;
  }

  // Only the messages of one type.
  std::vector<UvoxRecord> MessagesOf(unsigned type) const {
    std::vector<UvoxRecord> out;
    for (const UvoxRecord& r : Messages())
      if (r.type == type) out.push_back(r);
    return out;
  }

  // The server's line on the deciphered credentials ("sid=.. user=.. password=..").
  std::string AuthLine() const {
    std::ifstream f(dir_.File("record"));
    for (std::string line; std::getline(f, line);)
      if (line.rfind("auth ", 0) == 0) return line.substr(5);
    return {};
  }

  std::string Audio() const {
    std::ifstream f(dir_.File("audio"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Waits until `done` holds for the record, at most `seconds`.
  template <typename Pred>
  bool WaitFor(Pred done, double seconds = 10) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(*this)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done(*this);
  }

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
  uint16_t port_ = 0;
};
