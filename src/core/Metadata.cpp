// The host's metadata document: parsed once here, read by each class.
#include "core/Metadata.h"

#include <pugixml.hpp>

#include "log/Log.h"

bool UpdateMetadata(CStreamer& streamer, const char* text) {
  if (!text || !*text) return streamer.SetMetadata(nullptr);
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_string(text, pugi::parse_default | pugi::parse_declaration);
  if (!parsed) {
    LOG_MAIN(3) << "UpdateMetadata: cannot parse the metadata document: " << parsed.description();
    return false;
  }
  return streamer.SetMetadata(&document);
}

std::string CStreamer::GetCompactSong(const pugi::xml_document* document) {
  if (!document) return std::string();
  // Whatever the root's name: the first element of the document.
  const pugi::xml_node root = document->document_element();
  if (!root) return std::string();
  return root.child("compact_song").child_value();
}
