// FTP directory listings as the clean-up reads them: the FTP back-end's
// TryClean lists the pattern's directory on a scripted loopback FTP server,
// matches the names and deletes the matching ones there. The input's first
// line is the file pattern, the rest is the listing the server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzModule.h"
#include "storage/StoreFtp.h"

namespace {

// The data connection of a passive transfer, or -1 when the client does not come.
int AcceptData(const LoopbackEndpoint& listener) {
  pollfd p{listener.fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return -1;
  return ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void Reply(int fd, const std::string& line) {
  const std::string text = line + "\r\n";
  LoopbackPeer::SendAll(fd, text.data(), text.size());
}

// One control connection: logs anyone in, answers every command, and sends
// `listing` for a LIST.
void ServeFtp(int fd, const std::string& listing) {
  Reply(fd, "220 fuzz");
  std::unique_ptr<LoopbackEndpoint> data;
  for (;;) {
    std::string line;
    if (!LoopbackPeer::ReadUntil(fd, "\r\n", &line)) return;
    const std::string verb = line.substr(0, line.find_first_of(" \r"));
    if (verb == "USER") {
      Reply(fd, "331 password please");
    } else if (verb == "PASS") {
      Reply(fd, "230 logged in");
    } else if (verb == "PWD") {
      Reply(fd, "257 \"/home/fuzz\" is the current directory");
    } else if (verb == "EPSV") {
      data = std::make_unique<LoopbackEndpoint>(SOCK_STREAM);
      Reply(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(data->port) + "|)");
    } else if (verb == "LIST" || verb == "NLST") {
      const int transfer = data ? AcceptData(*data) : -1;
      if (transfer < 0) {
        Reply(fd, "425 no data connection");
        continue;
      }
      Reply(fd, "150 here it comes");
      LoopbackPeer::SendAll(transfer, listing.data(), listing.size());
      ::close(transfer);
      data.reset();
      Reply(fd, "226 done");
    } else if (verb == "SIZE" || verb == "MDTM" || verb == "RETR") {
      Reply(fd, "550 not a plain file");
    } else if (verb == "QUIT") {
      Reply(fd, "221 bye");
      return;
    } else {
      Reply(fd, "250 ok");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzApi();
  static LoopbackPeer peer;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string pattern = input.substr(0, end);
  const std::string listing = end == std::string::npos ? std::string() : input.substr(end + 1);
  peer.Run([&](int fd) { ServeFtp(fd, listing); },
           [&] {
             CStoreFtp store("fuzz [hls_ftp]", "127.0.0.1", "fuzz", "secret", "", peer.Port());
             std::string error;
             if (!store.Connect("/hls", error)) std::abort();
             // Relative patterns are made absolute from the login directory.
             store.TryClean(pattern.empty() || pattern[0] == '/' ? pattern : "hls/" + pattern);
             store.Disconnect();
           });
  return 0;
}
