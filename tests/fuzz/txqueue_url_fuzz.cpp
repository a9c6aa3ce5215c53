// txqueue URLs through the media library's URL layer (open, write and close;
// delete; move) to two live back-ends that record what reaches them. A URL is
// the input as it is, or a fuzzed name under a live or an unknown id; a name
// that reaches a back-end must be the URL's rest, separators as it wants them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzModule.h"
#include "storeprotocol/Storeprotocol.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
}

namespace {

class RecordingStore : public CStoreprotocol {
 public:
  explicit RecordingStore(bool forwardSlash)
      : CStoreprotocol("fuzz [hls_file]"), forwardSlash_(forwardSlash) {}
  ~RecordingStore() override { ReportOpenFiles(); }

  bool Connect(const std::string&, std::string&) override { return true; }
  bool Disconnect() override { return true; }
  int Open(const std::string& name) override {
    Saw(name);
    openFiles.Store(name, std::make_unique<StoreHandle>());
    return 0;
  }
  int Write(const std::string& name, const uint8_t*, int length) override {
    Saw(name);
    return length;
  }
  int Close(const std::string& name) override {
    Saw(name);
    openFiles.Erase(name);
    return 0;
  }
  int Delete(const std::string& name) override {
    Saw(name);
    return 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    Saw(from);
    Saw(to);
    return 0;
  }
  bool TryClean(const std::string&) override { return true; }
  bool UsesForwardSlash() override { return forwardSlash_; }
  void FreeHandle(std::unique_ptr<StoreHandle>) override {}

  // A name never carries the separator this back-end does not use.
  void Saw(const std::string& name) const {
    if (name.empty() || name.find(forwardSlash_ ? '\\' : '/') != std::string::npos) std::abort();
  }

 private:
  bool forwardSlash_;
};

struct Stores {
  RecordingStore slash{true}, backslash{false};
};

std::string Url(FuzzedDataProvider& in, const Stores& stores) {
  const int form = in.ConsumeIntegralInRange<int>(0, 3);
  std::string rest = in.ConsumeRandomLengthString(1024);
  switch (form) {
    case 0:
      return rest;
    case 1:
      return "txqueue://" + std::to_string(stores.slash.Id()) + "/" + rest;
    case 2:
      return "txqueue://" + std::to_string(stores.backslash.Id()) + "/" + rest;
    default:
      return "txqueue://" + std::to_string(in.ConsumeIntegral<uint64_t>()) + "/" + rest;
  }
}

// Only txqueue URLs go on: any other would reach a real protocol (a file
// path deletes or moves files).
bool IsTxqueue(const std::string& url) {
  const char* name = avio_find_protocol_name(url.c_str());
  return name && std::string(name) == "txqueue";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzApi();
  static Stores stores;
  FuzzedDataProvider in(data, size);
  const int operation = in.ConsumeIntegralInRange<int>(0, 2);
  const std::string url = Url(in, stores);
  if (!IsTxqueue(url)) return 0;
  switch (operation) {
    case 0: {
      URLContext* h = nullptr;
      if (ffurl_open_whitelist(&h, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr, "txqueue", nullptr,
                               nullptr) < 0)
        break;
      const std::string bytes = in.ConsumeRandomLengthString(256);
      ffurl_write(h, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      ffurl_closep(&h);
      break;
    }
    case 1:
      ffurl_delete(url.c_str());
      break;
    default: {
      const std::string target = Url(in, stores);
      if (!IsTxqueue(target)) break;
      ffurl_move(url.c_str(), target.c_str());
      break;
    }
  }
  if (stores.slash.openFiles.Count() != 0 || stores.backslash.openFiles.Count() != 0) std::abort();
  return 0;
}
