// Timed ID3 metadata of MPEG transport streams: the setter that turns the
// host's metadata document into ID3 frames, and the audio path's step that
// sends the tag before an audio packet and repeats it every ten seconds of audio.
#include <pugixml.hpp>
#include <string>

#include "core/NameTables.h"
#include "log/Log.h"
#include "mux/Id3Writer.h"
#include "mux/StreamerMux.h"

namespace {

constexpr int64_t kRepeatSeconds = 10;

constexpr const char* kNotImplemented = ": Metadata not implemented for ";
constexpr const char* kTagFailed = "Sending metadata tags failed: ";
constexpr const char* kTagWriteFailed = "Meta in stream: write frame ";

// ID3 frame identifiers are case-sensitive: an "_id3" child "tpe1" must not
// stand in for the TPE1 frame that every tag carries.
void SetFrame(AvDict& frames, const char* id, const char* text) {
  av_dict_set(frames.Address(), id, text, AV_DICT_MATCH_CASE);
}
bool HasFrame(const AvDict& frames, const char* id) {
  return av_dict_get(frames.get(), id, nullptr, AV_DICT_MATCH_CASE) != nullptr;
}

// The ID3 frames of a document: the "_id3" group first, then TPE1 and TIT2
// from the plain elements where the group gave none.
void CollectFrames(const pugi::xml_document* document, AvDict& frames) {
  const pugi::xml_node root = document ? document->child("metadata") : pugi::xml_node();
  for (const pugi::xml_node child : root.child("_id3").children()) {
    if (child.type() != pugi::node_element) continue;
    const char* text = child.text().get();
    // An empty child removes what an earlier one of the same name set.
    SetFrame(frames, child.name(), *text ? text : nullptr);
  }
  const std::string artist = root.child("artist").text().get();
  if (!HasFrame(frames, "TPE1")) SetFrame(frames, "TPE1", artist.c_str());
  if (!HasFrame(frames, "TIT2")) {
    // The compact song stands in as title only when there is no artist either.
    std::string title = root.child("title").text().get();
    if (title.empty() && artist.empty()) title = root.child("compact_song").text().get();
    SetFrame(frames, "TIT2", title.c_str());
  }
}

}  // namespace

bool CStreamer_mux::SetMetadata(const pugi::xml_document* document) {
  std::lock_guard metadataLock(metadataMutex);
  if (!IsMpegtsKind(EffectiveProtocolKind())) {
    if (!metadataWarned)
      LOG_MAIN(3) << logPrefix << kNotImplemented << ProtocolName(static_cast<unsigned>(protocolKind));
    metadataWarned = true;
    return true;
  }
  AvDict frames;
  CollectFrames(document, frames);
  std::lock_guard pendingLock(pendingMutex);
  // A document the audio path has not taken yet is dropped (freed with `frames`).
  std::swap(*frames.Address(), *pendingMetadata.Address());
  return true;
}

void CStreamer_mux::SendTimedId3(const AVPacket* audio, uint32_t duration) {
  if (av_dict_count(outputContext->metadata) > 0) {
    // A new document from the audio path's hand-over goes out at once.
    id3Metadata.Clear();
    *id3Metadata.Address() = outputContext->metadata;
    outputContext->metadata = nullptr;
    id3Countdown = 0;
  } else if (!id3Metadata.get()) {
    return;
  } else if (id3Countdown > 0) {
    id3Countdown -= duration;
    return;
  }
  WriteMetadataPacket(audio);
  id3Countdown = kRepeatSeconds * sampleRate - duration;
}

void CStreamer_mux::WriteMetadataPacket(const AVPacket* audio) {
  AvFormatContextPtr scratch(avformat_alloc_context());
  if (!scratch) return;
  av_dict_copy(&scratch->metadata, id3Metadata.get(), 0);
  AVIOContext* io = nullptr;
  if (avio_open_dyn_buf(&io) < 0) return;
  AvDynBufPtr memory(io);
  scratch->pb = io;
  int r = timed_id3_write_tag(scratch.get());
  if (r < 0) LOG_DATA(2) << logPrefix << kTagFailed << r << MediaErrorText(r);
  scratch->pb = nullptr;
  uint8_t* raw = nullptr;
  const int size = avio_close_dyn_buf(memory.release(), &raw);
  const AvBufferPtr bytes(raw);
  if (size <= 0) return;

  const AvPacketPtr tag(av_packet_alloc());
  if (!tag) return;
  // The packet only borrows the bytes: no reference count, freed here.
  tag->data = bytes.get();
  tag->size = size;
  tag->pts = audio->pts;
  tag->dts = audio->dts;
  tag->stream_index = id3Stream->index;
  r = av_write_frame(outputContext.get(), tag.get());
  if (r < 0) LOG_DATA(3) << logPrefix << kTagWriteFailed << r << MediaErrorText(r);
}
