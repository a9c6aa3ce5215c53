// Configuration, the non-blocking connect, the handshake walk over the message
// table, reading one framed message, and disconnecting.
#include "uvox/UvoxClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/Log.h"
#include "platform/Text.h"
#include "uvox/UvoxMessage.h"

namespace {

// Payload starts at this offset, and ReadMessage needs this many bytes before it can read the
// payload length.
constexpr uint64_t kHeaderBytes = 6;
// First size of the receive buffer. Reserve only grows a smaller block, so a message of up to 1024
// bytes with its framing needs no second allocation.
constexpr uint64_t kHeaderRoom = 1024;

struct AudioType {
  const char* mime;
  int32_t messageClass;
  int32_t type;
};
// Configure compares the whole MIME text, case included, and copies the matching class and type
// into the session. Two names may share a pair, as audio/ogg and audio/vorbis do with 8 and 4.
constexpr AudioType kAudioTypes[] = {
    {"audio/mpeg", 7, 0}, {"audio/aac", 8, 1},    {"audio/aacp", 8, 3},
    {"audio/ogg", 8, 4},  {"audio/vorbis", 8, 4},
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Zero time-out readiness of one socket: 1 ready, 0 not, -1 failure.
int PollSocket(int socket, short events) {
  pollfd p{socket, events, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return -1;
  return r > 0 && (p.revents & (events | POLLERR | POLLHUP)) ? 1 : 0;
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

}  // namespace

CUvoxClient::CUvoxClient() : session(std::make_unique<CUvoxSession>()) {}

CUvoxClient::~CUvoxClient() { Disconnect(); }

std::string CUvoxClient::PeerText() const { return session->host + ":" + std::to_string(session->port); }

bool CUvoxClient::Configure(const std::string& host, int port, uint32_t streamId, const std::string& userId,
                            const std::string& password, const std::string& mimeType, int32_t bitrate,
                            const std::string& icyName, const std::string& icyGenre,
                            const std::string& icyUrl, uint8_t icyPublic, const std::string& localAddress) {
  CUvoxSession& s = *session;
  // Disconnect must run before the fields below change: it decides from the old `state` whether to
  // send a terminate message over the old connection.
  if (s.socket >= 0) Disconnect();
  s.connState = UVOX_CONN_CLOSED;
  // Bytes left queued belong to the connection that ended; a new one starts clean.
  UvoxSession_QueueClear(s);
  s.host = host;
  s.port = static_cast<uint16_t>(port);
  s.streamId = streamId;
  s.userId = userId;
  s.password = password;
  s.mimeType = mimeType;
  s.bitrate = bitrate;
  s.icyName = icyName;
  s.icyGenre = icyGenre;
  s.icyUrl = icyUrl;
  s.icyPublic = icyPublic;
  s.localAddress = localAddress;

  const AudioType* audio = nullptr;
  for (const AudioType& a : kAudioTypes)
    if (mimeType == a.mime) audio = &a;
  if (!audio) {
    lastError = "Unsupported mimetype '" + mimeType + "' for shoutcast2";
    return false;
  }
  s.audioClass = audio->messageClass;
  s.audioType = audio->type;

  if (host.empty() || port <= 0) {
    lastError = "Host or Port empty";
    state = UVOX_CLIENT_BAD_CONFIG;
    return false;
  }
  // Both states move together: connState selects the step that Connect runs, while `state` is what
  // the streamer's wait loop checks. On the failure paths above connState stays closed, so Connect
  // answers false.
  state = UVOX_CLIENT_CONFIGURED;
  s.connState = UVOX_CONN_CONFIGURED;
  return true;
}

// Each call resumes at the step that connState names and goes on as far as the socket allows.
// False means either unfinished or failed; the caller tells them apart by `state`, which stays
// UVOX_CLIENT_CONFIGURED until the handshake completes or fails.
bool CUvoxClient::Connect() {
  switch (session->connState) {
    case UVOX_CONN_READY:
      lastError.clear();
      return true;
    case UVOX_CONN_CONFIGURED:
      if (!StartConnect()) return false;
      return PollConnect();
    case UVOX_CONN_CONNECTING:
      return PollConnect();
    case UVOX_CONN_HANDSHAKE:
      return HandshakeStep();
    default:
      // Closed, by Disconnect or by an error: nothing to drive until the next Configure.
      return false;
  }
}

// Resolves the host, takes the first address that yields a socket (bound to the local address if
// one is set) and starts a non-blocking connect to it. The outcome is left to PollConnect.
bool CUvoxClient::StartConnect() {
  CUvoxSession& s = *session;
  char service[8];
  std::snprintf(service, sizeof service, "%hu", s.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int r = getaddrinfo(s.host.c_str(), service, &hints, &found);
  AddrInfoPtr remote(found);
  if (r != 0) {
    SetError("Can not resolve hostname " + s.host + ": " + gai_strerror(r));
    return false;
  }
  AddrInfoPtr local;
  if (!s.localAddress.empty()) {
    // Cleared because `remote` already owns the old value; if this lookup failed without writing
    // `found`, `local` would free the same list a second time.
    found = nullptr;
    r = getaddrinfo(s.localAddress.c_str(), nullptr, &hints, &found);
    local.reset(found);
    if (r != 0) {
      SetError("Can not resolve local address " + s.localAddress + ": " + gai_strerror(r));
      return false;
    }
  }

  std::string reason;
  int socket = -1;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  for (const addrinfo* a = remote.get(); a; a = a->ai_next) {
    // The length test guards the copy into `address`, which has to outlive both address lists.
    if (!a->ai_addr || a->ai_addrlen == 0 || a->ai_addrlen > sizeof address) continue;
    const int candidate = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (candidate < 0) continue;
    if (local) {
      const addrinfo* l = local.get();
      // A socket can only be bound to an address of its own family: with an IPv4 local address, an
      // IPv6 candidate finds no match here and the next remote address is tried.
      while (l && (l->ai_family != a->ai_family || l->ai_socktype != a->ai_socktype ||
                   l->ai_protocol != a->ai_protocol))
        l = l->ai_next;
      if (!l) {
        reason = "Can not reach host with requested local address";
        ::close(candidate);
        continue;
      }
      if (::bind(candidate, l->ai_addr, l->ai_addrlen) != 0) {
        reason = "Can not bind to local address";
        ::close(candidate);
        continue;
      }
    }
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addressLength = a->ai_addrlen;
    socket = candidate;
    break;
  }
  remote.reset();
  local.reset();
  if (socket < 0) {
    SetError(reason.empty() ? std::string("No answer ?") : reason);
    return false;
  }
  // Stored before the connect is tried, so that SetError, which calls Disconnect, closes the
  // socket on failure.
  s.socket = socket;
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
      (::connect(socket, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 && errno != EINPROGRESS &&
       errno != EWOULDBLOCK)) {
    SetError("Socket connection to " + PeerText() + " failed: " + Win32_ErrorText(0));
    return false;
  }
  s.connState = UVOX_CONN_CONNECTING;
  return true;
}

bool CUvoxClient::PollConnect() {
  CUvoxSession& s = *session;
  const int ready = PollSocket(s.socket, POLLOUT);
  if (ready < 0) {
    SetError("Socket connection to " + PeerText() + " failed: " + Win32_ErrorText(0));
    return false;
  }
  // Still connecting: no error is set, and the next Connect call asks again.
  if (ready == 0) return false;
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(s.socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
  // A refused connect shows as writable here; it fails now rather than
  // running into the caller's time limit.
  if (pending != 0) {
    SetError("Socket connection to " + PeerText() + " failed: " + Win32_ErrorText(pending));
    return false;
  }
  s.connState = UVOX_CONN_HANDSHAKE;
  // The session outlives a connection, so the walk over the message table has to restart at its
  // first row.
  s.row = 0;
  // The first request is mandatory, so a builder that answers false is an error here; in
  // HandshakeStep it merely skips the row.
  if (!UvoxMessageTable[0].builder(s)) {
    Disconnect();
    state = UVOX_CLIENT_ERROR;
    lastError = "Internal error";
    return false;
  }
  if (s.sendBuffer.used == 0) {
    SetError("Internal error");
    return false;
  }
  if (!SendRequest()) return false;
  return HandshakeStep();
}

bool CUvoxClient::SendRequest() {
  CUvoxSession& s = *session;
  if (UvoxSession_Send(s)) return true;
  SetError(std::string("Connection: request ") + UvoxMessageTable[s.row].name + " to " + PeerText() +
           " failed: " + Win32_ErrorText(0));
  return false;
}

// Each round reads the answer to the current row, checks it, then builds and sends the next
// request. s.row keeps the position between calls, so an incomplete answer just returns false and
// the same row is tried again.
bool CUvoxClient::HandshakeStep() {
  CUvoxSession& s = *session;
  // Queued bytes go out first, since the server cannot answer a request it has not fully received.
  if (s.queuedBytes > 0 && !UvoxSession_QueueFlush(s)) {
    SetError("Socket write to " + PeerText() + " failed: " + Win32_ErrorText(0));
    return false;
  }
  auto ready = [&] {
    s.connState = UVOX_CONN_READY;
    state = UVOX_CLIENT_READY;
    return true;
  };
  for (;;) {
    const UvoxMessageRow& row = UvoxMessageTable[s.row];
    if (!row.name) return ready();
    if (ReadMessage() != 1) return false;
    const ByteBuffer& m = s.recvBuffer;
    const int messageClass = UvoxMsg_Class(m);
    const int type = UvoxMsg_Type(m);
    // The server may declare the handshake complete at any point.
    if (messageClass == 1 && type == 4 && row.type != 4) return ready();
    if (messageClass != row.messageClass || type != row.type) {
      char text[64];
      std::snprintf(text, sizeof text, "(class:%02x type:%x) for ", messageClass, type);
      SetError(std::string("Unexpected answer from server ") + text + row.name);
      return false;
    }
    // The length tests come first so that strncmp stays inside the payload. Only the first three
    // characters count: "ACK:1" passes as an ACK, while a two-byte payload is neither and ends the
    // handshake.
    const uint32_t length = UvoxMsg_PayloadLength(m);
    const char* payload = reinterpret_cast<const char*>(m.data + kHeaderBytes);
    const bool ack = length > 2 && std::strncmp(payload, "ACK", 3) == 0;
    const bool nak = length > 2 && std::strncmp(payload, "NAK", 3) == 0;
    if (!ack && !nak) {
      SetError(std::string("Unexpected answer from server: ") + row.name + " answer from " + PeerText() +
               " (" + UvoxMsg_PayloadText(m) + ")");
      return false;
    }
    if (nak) {
      SetError(std::string("Server refused our connection: request ") + row.name + " to " + PeerText());
      return false;
    }
    if (row.parser) {
      // Cleared so that a failure text cannot carry the detail of an earlier row.
      s.detail.clear();
      if (!row.parser(s)) {
        std::string text = "Server replied with unacceptable data";
        if (!s.detail.empty()) text += ": " + s.detail;
        SetError(text);
        return false;
      }
    }
    // Moves past the answered row and any row whose builder declines. If row 1 was answered, row 2
    // declines and row 3 builds, s.row ends at 3 and that request is sent. If all the rest
    // decline, the handshake is complete.
    ++s.row;
    while (UvoxMessageTable[s.row].name && !UvoxMessageTable[s.row].builder(s)) ++s.row;
    if (!UvoxMessageTable[s.row].name) return ready();
    if (!SendRequest()) return false;
  }
}

// Collects one message over as many calls as it takes, with recvBuffer.used and expectedLength
// holding the progress. If 4 of the 6 header bytes arrive, it returns 0 and the next call asks for
// the other 2. 0 also stands for failure, which SetError shows in `state`.
int CUvoxClient::ReadMessage() {
  CUvoxSession& s = *session;
  if (s.socket < 0) return 0;
  const int readable = PollSocket(s.socket, POLLIN);
  if (readable < 0) {
    SetError("Socket connection to " + PeerText() + ": " + Win32_ErrorText(0));
    return 0;
  }
  if (readable == 0) return 0;
  ByteBuffer& b = s.recvBuffer;
  if (b.used < kHeaderBytes && s.expectedLength == 0) {
    if (!b.Reserve(kHeaderRoom)) return 0;
    // Asks for no more than the header, so bytes of a following message stay in the socket.
    const ssize_t r = ::recv(s.socket, b.data + b.used, kHeaderBytes - b.used, 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      SetError("Socket read to " + PeerText() + ": " + Win32_ErrorText(0));
      return 0;
    }
    if (r == 0) return PeerClosed();
    b.used += static_cast<uint64_t>(r);
    if (b.used < kHeaderBytes) return 0;
  }
  if (b.data[0] != 0x5A) {
    SetError("Bad sync word, expecting 0x5A has 0x" + Hex2(b.data[0]));
    return 0;
  }
  const uint32_t length = UvoxMsg_PayloadLength(b);
  // Checked before Reserve, so that an announced length cannot make the buffer grow beyond the
  // limit.
  if (length > kUvoxMaxReceivedPayload) {
    SetError("Server announced oversized payload " + std::to_string(length));
    return 0;
  }
  s.expectedLength = length + kUvoxFrameOverhead;
  if (b.used < s.expectedLength) {
    if (!b.Reserve(s.expectedLength)) return 0;
    const ssize_t r = ::recv(s.socket, b.data + b.used, s.expectedLength - b.used, 0);
    if (r < 0) {
      // The rest of a message may simply not have arrived yet.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      SetError("Socket read to " + PeerText() + " failed: " + Win32_ErrorText(0));
      return 0;
    }
    if (r == 0) return PeerClosed();
    b.used += static_cast<uint64_t>(r);
    if (b.used < s.expectedLength) return 0;
  }
  const uint8_t trailer = b.data[s.expectedLength - 1];
  if (trailer != 0) {
    SetError("Bad trailing word, expecting 0x00 has 0x" + Hex2(trailer));
    return 0;
  }
  return 1;
}

// A readable socket that gives no byte is the server's end of the connection:
// no answer can come any more.
int CUvoxClient::PeerClosed() {
  const CUvoxSession& s = *session;
  std::string text = "Server closed the connection: ";
  // connState has to be read before SetError, which closes the connection and resets it.
  if (s.connState == UVOX_CONN_HANDSHAKE && UvoxMessageTable[s.row].name)
    text += std::string("request ") + UvoxMessageTable[s.row].name + " to ";
  SetError(text + PeerText());
  return 0;
}

bool CUvoxClient::WaitForProgress(int ms) {
  const CUvoxSession& s = *session;
  short events = 0;
  if (s.connState == UVOX_CONN_CONNECTING) events = POLLOUT;
  // Writability is asked for only while bytes are queued; otherwise an idle socket would be
  // writable at once and the caller's loop would spin instead of waiting for the answer.
  if (s.connState == UVOX_CONN_HANDSHAKE) events = s.queuedBytes > 0 ? POLLIN | POLLOUT : POLLIN;
  if (s.socket < 0 || events == 0) return true;
  pollfd p{s.socket, events, 0};
  // A poll failure (-1) also gives true, so the caller goes straight back to Connect.
  return ::poll(&p, 1, ms) != 0;
}

// The order matters: the log test needs connState from before Disconnect, and the error state must
// be set after it, because Disconnect leaves UVOX_CLIENT_IDLE.
void CUvoxClient::SetError(const std::string& text) {
  lastError = text;
  if (session->connState == UVOX_CONN_READY) LOG_MAIN(2) << session->logName << ": " << text;
  Disconnect();
  state = UVOX_CLIENT_ERROR;
}

void CUvoxClient::Disconnect() {
  CUvoxSession& s = *session;
  if (s.socket >= 0) {
    // Only a connection whose handshake completed gets a terminate message. The result of the send
    // is ignored, as the socket is closed either way.
    if (state == UVOX_CLIENT_READY || state == UVOX_CLIENT_STREAMING) {
      if (UvoxMsg_Build(s, UVOX_MSG_TERMINATE, nullptr, 0)) UvoxSession_Send(s);
    }
    ::shutdown(s.socket, SHUT_RDWR);
    ::close(s.socket);
    // Makes a repeated call skip the block, so a descriptor number that has since been reused is
    // not closed.
    s.socket = -1;
  }
  s.connState = UVOX_CONN_CLOSED;
  state = UVOX_CLIENT_IDLE;
}

// Unlike SetError, this keeps lastError as it is and logs nothing itself.
void CUvoxClient::DisconnectOnError() {
  Disconnect();
  state = UVOX_CLIENT_ERROR;
}
