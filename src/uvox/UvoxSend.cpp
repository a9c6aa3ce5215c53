// Sending one built message, and the bounded overflow queue that takes what a
// full socket buffer could not.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "platform/Text.h"
#include "uvox/UvoxSession.h"

namespace {

constexpr uint64_t kMaxChunksBehindHead = 57;  // one more and the head chunk is dropped
// The divisor is one above the limit, so a queue that has not overflowed stays below 100: 57
// chunks behind the head give 57 * 100 / 58 = 98.
constexpr uint32_t kFillDivisor = 58;

ssize_t SendBytes(int socket, const uint8_t* bytes, uint64_t n) {
  if (socket < 0) {
    errno = EBADF;
    return -1;
  }
  return ::send(socket, bytes, n, MSG_NOSIGNAL);
}

// The unsent part of the chunk leaves the byte count with it: a chunk filled to 4096 with 1000
// sent takes off 3096, a fully sent one takes off 0. The caller must make sure that there is a
// head.
void DropHead(CUvoxSession& s) {
  UvoxQueueChunk* head = s.queueHead;
  s.queueHead = head->next;
  if (s.queueHead) s.queueHead->previous = nullptr;
  s.queuedBytes -= head->filled - head->sent;
  delete head;
}

}  // namespace

CUvoxSession::CUvoxSession() {
  sendBuffer.Reserve(kInitialBuffer);
  recvBuffer.Reserve(kInitialBuffer);
  // Every message starts with these; builders write from byte 2 on.
  if (sendBuffer.data) {
    sendBuffer.data[0] = 0x5A;
    sendBuffer.data[1] = 0x00;
  }
}

CUvoxSession::~CUvoxSession() { UvoxSession_QueueClear(*this); }

// The counter starts at 0, so the first id is 1; after 32 it goes back to 1, and 0 is never handed
// out.
uint32_t UvoxSession_NextId(CUvoxSession& s) {
  uint32_t id = s.messageId + 1;
  if (id > 32) id = 1;
  s.messageId = id;
  return id;
}

void UvoxSession_QueueAppend(CUvoxSession& s, const uint8_t* bytes, uint64_t n) {
  // With nothing left to send, the queue starts over with one fresh chunk instead of filling up a
  // used one.
  if (s.queuedBytes == 0 || !s.queueHead) {
    while (s.queueHead) DropHead(s);  // fully sent chunks
    s.queueHead = new (std::nothrow) UvoxQueueChunk;
    if (!s.queueHead) return;
    s.queueFill = 0;
  } else {
    uint64_t behind = 0;
    for (UvoxQueueChunk* c = s.queueHead->next; c; c = c->next) ++behind;
    // The limit is tested once per call, before the new bytes go in. With 58 chunks behind the
    // head the oldest chunk goes and the fill level reads 100; with 29 it reads 50.
    if (behind > kMaxChunksBehindHead) {
      DropHead(s);
      ++s.droppedChunks;
      s.queueFill = 100;
    } else {
      s.queueFill = static_cast<uint32_t>(behind * 100 / kFillDivisor);
    }
  }
  UvoxQueueChunk* tail = s.queueHead;
  while (tail->next) tail = tail->next;
  while (n > 0) {
    // A new chunk is linked only when the tail is full and bytes remain, so bytes stay in order
    // and chunks before the tail are full.
    if (tail->filled == UvoxQueueChunk::kSize) {
      auto* chunk = new (std::nothrow) UvoxQueueChunk;
      if (!chunk) return;
      chunk->previous = tail;
      tail->next = chunk;
      tail = chunk;
    }
    const uint64_t room = UvoxQueueChunk::kSize - tail->filled;
    const uint64_t take = n < room ? n : room;
    std::memcpy(tail->data + tail->filled, bytes, take);
    tail->filled += take;
    s.queuedBytes += take;
    bytes += take;
    n -= take;
  }
}

bool UvoxSession_QueueFlush(CUvoxSession& s) {
  while (s.queueHead) {
    UvoxQueueChunk* head = s.queueHead;
    const uint64_t left = head->filled - head->sent;
    if (left > 0) {
      const ssize_t r = SendBytes(s.socket, head->data + head->sent, left);
      // A full socket buffer waits for the next call; anything else (a reset,
      // a closed socket) ends the connection.
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      head->sent += static_cast<uint64_t>(r);
      s.queuedBytes -= static_cast<uint64_t>(r);
      // The socket took only part of the chunk, so its buffer is full; the rest stays at the head
      // for the next call.
      if (head->sent < head->filled) return true;
    }
    DropHead(s);
  }
  return true;
}

void UvoxSession_QueueClear(CUvoxSession& s) {
  while (s.queueHead) DropHead(s);
  s.queuedBytes = 0;
  s.droppedChunks = 0;
  s.queueFill = 0;
}

bool UvoxSession_Send(CUvoxSession& s) {
  // An answer is valid until the next message goes out.
  s.recvBuffer.used = 0;
  s.expectedLength = 0;
  const uint8_t* message = s.sendBuffer.data;
  const uint64_t length = s.sendBuffer.used;
  // While older bytes wait, the new message must go behind them; sending it directly would put it
  // into the stream ahead of them.
  if (s.queuedBytes > 0) {
    if (length > 0) UvoxSession_QueueAppend(s, message, length);
    if (s.queuedBytes > 0 && !UvoxSession_QueueFlush(s)) {
      // Logging may change errno, so it is saved first.
      const int error = errno;
      LOG_MAIN(8) << s.logName << ": Failed to send the queued data: " << Win32_ErrorText(error);
      errno = error;  // for the caller's own report
      return false;
    }
    return true;
  }
  const ssize_t r = SendBytes(s.socket, message, length);
  if (r < 0) {
    LOG_MAIN(8) << s.logName << ": Failed to send the full packet: " << Win32_ErrorText(0);
    return false;
  }
  if (static_cast<uint64_t>(r) == length) {
    s.droppedChunks = 0;
    s.queueFill = 0;
    return true;
  }
  // The start of the message is already on the wire, so its remainder must follow before any other
  // message does.
  UvoxSession_QueueAppend(s, message + r, length - static_cast<uint64_t>(r));
  return true;
}
