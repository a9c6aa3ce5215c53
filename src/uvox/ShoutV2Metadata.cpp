// Metadata, station logo and album art of the Shoutcast v2 streamer: the host's
// document becomes a small XML document with ID3-style names, images are read
// whole and typed by their first bytes; the client sends both later.
#include <mutex>
#include <vector>

#include "log/Log.h"
#include "platform/Text.h"
#include "storage/FileAccess.h"
#include "uvox/Image.h"
#include "uvox/StreamerShoutv2.h"

namespace {

constexpr const char* kBareDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata/>";
// Levels below the root that copies of the "_shout" group may reach: the
// printed text indents every level, so it would grow with the square of the depth.
constexpr int kMaxCopiedDepth = 16;

std::string TextOf(pugi::xml_node node) { return node.text().get(); }

void AppendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

// Appends a copy of `source` to `parent`, without the elements that lie deeper
// than `levels` levels below `parent`. Walks with a stack of its own, as any
// depth may come in. True when something was left out.
bool AppendCopyWithin(pugi::xml_node parent, pugi::xml_node source, int levels) {
  struct Pending {
    pugi::xml_node source, parent;
    int depth;  // of the copy below the first parent
  };
  bool cut = false;
  std::vector<Pending> open{{source, parent, 1}};
  while (!open.empty()) {
    Pending p = open.back();
    open.pop_back();
    if (p.source.type() != pugi::node_element) {
      p.parent.append_copy(p.source);
      continue;
    }
    pugi::xml_node copy = p.parent.append_child(p.source.name());
    for (const pugi::xml_attribute& a : p.source.attributes()) copy.append_copy(a);
    // Last child first, so that the first is copied first.
    for (pugi::xml_node c = p.source.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element && p.depth >= levels) {
        cut = true;
        continue;
      }
      open.push_back({c, copy, p.depth + 1});
    }
  }
  return cut;
}

int32_t UvoxTypeOf(ImageKind kind) {
  switch (kind) {
    case IMAGE_PNG:
      return UVOX_IMAGE_PNG;
    case IMAGE_GIF:
      return UVOX_IMAGE_GIF;
    case IMAGE_BMP:
      return UVOX_IMAGE_BMP;
    default:
      return UVOX_IMAGE_JPEG;
  }
}

}  // namespace

bool CStreamer_shoutv2::SetMetadata(const pugi::xml_document* document) {
  std::lock_guard lock(metadataMutex);
  uvoxMetadata.reset();
  uvoxMetadata.load_string(kBareDocument, pugi::parse_default | pugi::parse_declaration);
  pugi::xml_node out = uvoxMetadata.child("metadata");
  if (document) {
    const pugi::xml_node in = document->child("metadata");
    bool cut = false;
    for (pugi::xml_node child : in.child("_shout").children())
      cut = AppendCopyWithin(out, child, kMaxCopiedDepth) || cut;
    if (cut)
      LOG_MAIN(3) << logPrefix << ": metadata nested deeper than " << kMaxCopiedDepth
                  << " levels, deeper elements dropped";
    if (!out.child("TENC")) AppendText(out, "TENC", agentTitle);
    const char* titleRule = "title";
    if (!out.child("TPE1")) {
      const std::string artist = TextOf(in.child("artist"));
      if (in.child("TPE1") || artist.empty()) {
        titleRule = "compact_song";
      } else {
        AppendText(out, "TPE1", artist);
      }
    }
    if (!out.child("TIT2") && !in.child("TIT2")) {
      const std::string title = TextOf(in.child(titleRule));
      if (!title.empty()) AppendText(out, "TIT2", title);
    }
    const std::string album = TextOf(in.child("album"));
    if (!out.child("TABL") && !in.child("TABL") && !album.empty()) AppendText(out, "TABL", album);
    const std::string next = TextOf(in.child("next_song").child("compact_song"));
    if (!in.child("extension") && !next.empty()) AppendText(out.append_child("extension"), "soon", next);
  }
  if (!client) return false;
  return client->SetMetadata(uvoxMetadata);
}

bool CStreamer_shoutv2::SetStationLogo(const std::filesystem::path& path) { return SetImage(path, true); }

bool CStreamer_shoutv2::SetAlbumArt(const std::filesystem::path& path) { return SetImage(path, false); }

bool CStreamer_shoutv2::SetImage(const std::filesystem::path& path, bool logo) {
  std::shared_ptr<CUvoxClient> target;
  {
    std::lock_guard lock(metadataMutex);
    target = client;
  }
  if (!target) return false;
  auto hand = [&](const ByteBuffer& image, int32_t type) {
    return logo ? target->SetStationLogo(image, type) : target->SetAlbumArt(image, type);
  };
  ByteBuffer image;
  if (path.empty()) return hand(image, UVOX_IMAGE_JPEG);
  const std::wstring wide = Utf8ToWide(path.string());
  if (File_ReadAll(wide.c_str(), image) <= 0) {
    LOG_MAIN(2) << logPrefix << (logo ? ": empty station logo file" : ": empty Album Art file");
    image.used = 0;
    return hand(image, UVOX_IMAGE_JPEG);
  }
  const ImageKind kind = Image_DetectKind(image);
  if (kind == IMAGE_UNKNOWN) {
    LOG_MAIN(3) << logPrefix
                << (logo ? ": unsupported station logo file format" : ": unsupported Album Art file format");
    return true;
  }
  return hand(image, UvoxTypeOf(kind));
}
