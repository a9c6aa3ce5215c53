// The streaming step: server messages read between audio blocks, pending
// metadata and images sent one item or fragment per audio message, and the
// setters that leave those items from other threads.
#include <mutex>
#include <pugixml.hpp>
#include <shared_mutex>

#include "log/Log.h"
#include "platform/Text.h"
#include "uvox/UvoxClient.h"
#include "uvox/UvoxMessage.h"

namespace {

// Joins the two halves of a message type, the class in the top four bits: class 8 and type 3 give
// 0x8003, the value of UVOX_MSG_AUDIO_AACP.
uint16_t TypeOf(int32_t messageClass, int32_t type) {
  return static_cast<uint16_t>(((messageClass & 0x0F) << 12) | (type & 0x0FFF));
}

}  // namespace

// The session's counters are reported only while streaming; in other states the answer is 0.
uint32_t CUvoxClient::GetDroppedChunks() const {
  return state == UVOX_CLIENT_STREAMING ? session->droppedChunks : 0;
}

uint32_t CUvoxClient::GetQueueFill() const { return state == UVOX_CLIENT_STREAMING ? session->queueFill : 0; }

// Common end of a failed send: the log line is written first, then the connection is closed and
// the client put in the error state. The constant false lets Send return the call directly.
bool CUvoxClient::FailedSend(const char* what) {
  CUvoxSession& s = *session;
  LOG_MAIN(2) << s.logName << what << s.host << ":" << s.port << " failed: " << Win32_ErrorText(0);
  Disconnect();
  state = UVOX_CLIENT_ERROR;
  return false;
}

bool CUvoxClient::Send(const uint8_t* bytes, int32_t length) {
  CUvoxSession& s = *session;
  if (!Connect()) {
    LOG_MAIN(2) << s.logName << ": not connected: " << Win32_ErrorText(0);
    return false;
  }
  state = UVOX_CLIENT_STREAMING;
  // At most one server message is taken per audio block. A NAK gives up this block before pending
  // items or audio are sent; other messages are only logged.
  if (ReadMessage() == 1) {
    const uint32_t n = UvoxMsg_PayloadLength(s.recvBuffer);
    const std::string text = UvoxMsg_PayloadText(s.recvBuffer);
    if (n > 2 && text.compare(0, 3, "NAK") == 0) {
      LOG_MAIN(4) << s.logName << ": received " << text << " from server";
      return false;
    }
    LOG_MAIN(4) << s.logName << ": received message " << text << " from server";
  }
  // A read error has closed the connection (and said why): nothing more goes out.
  if (state == UVOX_CLIENT_ERROR) return false;
  // The audio path never waits for a setter: a busy lock leaves the items for later.
  if (s.pendingLock.try_lock_shared()) {
    // The shared lock is held for the whole item, because the fragment is built straight from the
    // bytes that a setter replaces under the exclusive lock.
    SendPendingItem();
    s.pendingLock.unlock_shared();
  }
  const uint64_t n = bytes && length > 0 ? static_cast<uint64_t>(length) : 0;
  if (!UvoxMsg_Build(s, TypeOf(s.audioClass, s.audioType), bytes, n)) {
    // An audio block over the 16-bit payload length cannot be framed.
    LOG_MAIN(2) << s.logName << ": audio block of " << n << " bytes too big, discarded";
    return false;
  }
  if (UvoxSession_Send(s)) return true;
  return FailedSend(": send data to ");
}

// One item per audio message, metadata first, then the logo, then the album art. An image keeps
// its turn until its last fragment is out, though new metadata can go between two fragments.
void CUvoxClient::SendPendingItem() {
  CUvoxSession& s = *session;
  if (s.metadataPending) {
    SendMetadata();
    s.metadataPending = false;
  } else if (s.stationLogo.pending) {
    SendImageFragment(s.stationLogo, true);
  } else if (s.albumArt.pending) {
    SendImageFragment(s.albumArt, false);
  }
}

void CUvoxClient::SendMetadata() {
  CUvoxSession& s = *session;
  const std::string& text = s.metadataText;
  // An empty text asks the server to drop the current metadata, so a flush message without payload
  // goes out instead of XML.
  if (text.empty()) {
    if (UvoxMsg_Build(s, UVOX_MSG_FLUSH_META, nullptr, 0) && !UvoxSession_Send(s))
      FailedSend(": flush metadata to ");
    return;
  }
  // Also bounded by the 16-bit payload length.
  if (static_cast<int64_t>(s.bufferSize) * 1024 < static_cast<int64_t>(text.size() + kUvoxFragmentHeader) ||
      text.size() + kUvoxFragmentHeader > 0xFFFF) {
    LOG_MAIN(2) << s.logName << ": metadata payload too big, discarded";
    return;
  }
  // The id is taken only after the size checks, so discarded metadata uses none up. The text
  // always travels as fragment 1 of 1.
  const uint16_t id = static_cast<uint16_t>(UvoxSession_NextId(s));
  if (UvoxMsg_BuildFragment(s, UVOX_MSG_METADATA_XML, id, 1, 1, text.data(), text.size()) &&
      !UvoxSession_Send(s))
    FailedSend(": send metadata to ");
}

void CUvoxClient::SendImageFragment(UvoxPendingImage& item, bool logo) {
  CUvoxSession& s = *session;
  const int32_t p = s.maxPayload;
  // The payload limit must leave room for at least one image byte after the 6-byte fragment
  // header; otherwise the fragment count below could not be computed.
  if (p <= static_cast<int32_t>(kUvoxFragmentHeader)) {
    LOG_MAIN(2) << s.logName << ": invalid maxpayload " << p
                << (logo ? ", discarding station logo" : ", discarding album art");
    item.pending = false;
    item.index = 0;
    return;
  }
  const uint64_t chunk = static_cast<uint64_t>(p) - kUvoxFragmentHeader;
  const uint64_t size = item.bytes.used;
  // Index 0 marks a transfer that has not begun. The count is rounded up: with a limit of 1006 a
  // fragment carries 1000 bytes, so 2500 bytes need 3 fragments. An empty image still takes one,
  // with no data.
  if (item.index == 0) {
    const uint64_t count = size ? (size + chunk - 1) / chunk : 1;
    if (count > 0xFFFF) {
      // The fragment count is a 16-bit field.
      LOG_MAIN(2) << s.logName
                  << (logo ? ": station logo too big, discarded" : ": album art too big, discarded");
      item.pending = false;
      return;
    }
    item.id = UvoxSession_NextId(s);
    item.offset = 0;
    item.index = 1;
    item.count = count;
  }
  // The last fragment carries what is left: 2500 - 2 * 1000 = 500 bytes in the example above.
  const uint64_t length = item.index == item.count ? size - (item.count - 1) * chunk : chunk;
  // The image type is added to the base type, so a PNG logo is sent as 0x4000 + 1 = 0x4001.
  const uint16_t type =
      static_cast<uint16_t>((logo ? UVOX_MSG_STATION_LOGO : UVOX_MSG_ALBUM_ART) + item.type);
  if (UvoxMsg_BuildFragment(s, type, static_cast<uint16_t>(item.id), static_cast<uint16_t>(item.count),
                            static_cast<uint16_t>(item.index), item.bytes.data + item.offset, length) &&
      !UvoxSession_Send(s))
    FailedSend(logo ? ": send station logo to " : ": send album logo to ");
  item.offset += length;
  if (item.index == item.count) {
    item.pending = false;
  } else {
    ++item.index;
  }
}

namespace {

// Prints straight into a text.
struct TextWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

bool CUvoxClient::SetMetadata(const pugi::xml_document& document) {
  CUvoxSession& s = *session;
  // Printing and sanitizing happen before the lock is taken, which keeps the time short in which
  // the audio path finds it busy.
  TextWriter printed;
  document.save(printed, "    ", pugi::format_default, pugi::encoding_utf8);
  // The declaration says UTF-8; the host's texts need not be.
  std::string text = Utf8_Sanitize(printed.text);
  std::unique_lock lock(s.pendingLock);
  if (s.metadataPending) LOG_MAIN(9) << s.logName << ": Metadata is busy, replacing previous with new data";
  s.metadataText = std::move(text);
  s.metadataPending = true;
  return true;
}

namespace {

// Resetting the index makes a half-sent image start again with the new bytes: the next step takes
// a new id, sets the offset to 0 and recounts the fragments. All fields change under the exclusive
// lock, so the sender does not see new bytes with an old index.
bool SetImage(CUvoxSession& s, UvoxPendingImage& item, const ByteBuffer& image, int32_t type,
              const char* busy) {
  std::unique_lock lock(s.pendingLock);
  if (item.pending) LOG_MAIN(9) << s.logName << busy;
  item.bytes.Assign(image);
  item.type = type;
  item.index = 0;
  item.pending = true;
  return true;
}

}  // namespace

bool CUvoxClient::SetStationLogo(const ByteBuffer& image, int32_t type) {
  return SetImage(*session, session->stationLogo, image, type,
                  ": Station logo is busy, replacing previous with new data");
}

bool CUvoxClient::SetAlbumArt(const ByteBuffer& image, int32_t type) {
  return SetImage(*session, session->albumArt, image, type,
                  ": Album art is busy, replacing previous with new data");
}
