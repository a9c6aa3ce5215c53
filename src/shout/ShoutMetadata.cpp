// Title updates of the Icecast and Shoutcast v1 streamer: one metadata request
// to the server, sent at once from the calling thread.
#include <cstring>
#include <mutex>
#include <pugixml.hpp>

#include "log/Log.h"
#include "platform/Text.h"
#include "shout/StreamerShout.h"

// shout_set_metadata is the request this class is built on; the library marks
// it as superseded.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr const char* kCharset = "charset";
constexpr const char* kUtf8 = "UTF-8";

// The "_ice" group of an icecast2x document, or its older name "_icecast2".
pugi::xml_node IcecastGroup(const pugi::xml_document& document) {
  const pugi::xml_node root = document.child("metadata");
  const pugi::xml_node group = root.child("_ice");
  return group ? group : root.child("_icecast2");
}

// The pairs of the request, in the order they are added.
class Pairs {
 public:
  explicit operator bool() const { return metadata_ && ok_; }
  shout_metadata_t* get() const { return metadata_.get(); }
  // A pair that cannot be stored (out of memory) spoils the whole update.
  // Servers read the texts as UTF-8 and cut them at a byte that is none, so
  // such bytes go out as U+FFFD.
  void Add(const char* name, const char* value) {
    ok_ = ok_ && shout_metadata_add(get(), Utf8_Sanitize(name).c_str(), Utf8_Sanitize(value).c_str()) >= 0;
  }

 private:
  ShoutMetadataPtr metadata_{shout_metadata_new()};
  bool ok_ = true;
};

// One pair per element of the group that has a text, then the charset unless
// the group names one. False when the group gave no pair.
bool AddGroupPairs(Pairs& pairs, const pugi::xml_node& group) {
  int added = 0;
  bool ownCharset = false;
  for (const pugi::xml_node& child : group.children()) {
    if (child.type() != pugi::node_element) continue;
    const char* text = child.text().get();
    if (!*text) continue;
    pairs.Add(child.name(), text);
    ownCharset = ownCharset || std::strcmp(child.name(), kCharset) == 0;
    ++added;
  }
  if (added == 0) return false;
  if (!ownCharset) pairs.Add(kCharset, kUtf8);
  return true;
}

}  // namespace

bool CStreamer_shout::SetMetadata(const pugi::xml_document* document) {
  std::lock_guard lock(metadataMutex);
  if (handleWanted > 0) {
    LOG_MAIN(3) << logPrefix << ": title update dropped: the stream is being closed or set up";
    return false;
  }
  Pairs pairs;
  if (!pairs) {
    LOG_MAIN(2) << logPrefix << ": shout_new failed";
    return false;
  }
  const bool icecast = protocolKind == PROTOCOL_ICECAST2X || protocolKind == PROTOCOL_ICECAST20;
  const pugi::xml_node group =
      protocolKind == PROTOCOL_ICECAST2X && document ? IcecastGroup(*document) : pugi::xml_node();
  if (group.first_child()) {
    if (!AddGroupPairs(pairs, group)) return false;
  } else {
    const std::string song = GetCompactSong(document);
    // Icecast is sent a blank for an empty song.
    pairs.Add("song", icecast && song.empty() ? " " : song.c_str());
    if (icecast) pairs.Add(kCharset, kUtf8);
  }

  const int r = pairs ? shout_set_metadata(shout.get(), pairs.get()) : SHOUTERR_MALLOC;
  if (r >= 0) return true;
  if (LogEnabled(MainLogger, 2)) {
    const char* answer = shout ? shout_get_metadata_answer(shout.get()) : "";
    const char* text = shout_get_error_text(shout.get(), r);
    LOG_MAIN(2) << logPrefix << ": shout_set_metadata failed " << r << " (" << (text ? text : "") << ")"
                << (answer && *answer ? ", server answer: " : "") << (answer && *answer ? answer : "");
  }
  return false;
}
