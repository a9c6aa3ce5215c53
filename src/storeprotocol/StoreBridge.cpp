// The back-end side of the txqueue protocol: finds the live back-end of an id
// and calls it. No exception may travel into the media library's C code.
#include "storeprotocol/StoreBridge.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/Text.h"
#include "storeprotocol/Storeprotocol.h"

namespace {

constexpr int kUnknownStore = -EINVAL;
constexpr const char* kFailed = " failed: ";
// A file whose bytes did not all arrive stays under its temporary name.
constexpr const char* kNotWhole = " refused: the file was not written whole";

// "name", or "from -> to" for a move.
std::string Names(const char* name, const char* to) {
  return to ? std::string(name) + " -> " + to : std::string(name);
}

// Runs one operation of the back-end of `id` on `name` (and `to` for a move).
// A failure leaves its reason in the back-end's failure text: the back-end's
// own when it gave one, else the operation, the names and the errno text. A
// success keeps the text of an earlier failure, which the muxer may answer
// only later (a failed write comes back with the close).
template <class Operation>
int Call(uint64_t id, const char* what, const char* name, const char* to, Operation operation) {
  CStoreprotocol* store = CStoreprotocol::FindLive(id);
  if (!store) return kUnknownStore;
  try {
    std::string earlier = std::move(store->failureText);
    store->failureText.clear();
    int r;
    try {
      r = operation(*store);
    } catch (const std::bad_alloc&) {
      r = -ENOMEM;
    } catch (...) {
      r = -EIO;
    }
    if (r >= 0)
      store->failureText = std::move(earlier);
    else if (store->failureText.empty())
      store->failureText =
          std::string(what) + " " + Names(name, to) + kFailed + Win32_ErrorText(r == INT_MIN ? EIO : -r);
    return r;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

}  // namespace

extern "C" int txqueue_store_prepare_name(uint64_t id, char* name) {
  CStoreprotocol* store = CStoreprotocol::FindLive(id);
  if (!store) return kUnknownStore;
  const char from = store->UsesForwardSlash() ? '\\' : '/';
  const char to = from == '/' ? '\\' : '/';
  for (char* c = name; *c; ++c)
    if (*c == from) *c = to;
  return 0;
}

extern "C" int txqueue_store_open(uint64_t id, const char* name) {
  return Call(id, "Open", name, nullptr, [name](CStoreprotocol& store) {
    const int r = store.Open(name);
    if (r >= 0) store.failedFiles.erase(name);
    return r;
  });
}

extern "C" int txqueue_store_write(uint64_t id, const char* name, const unsigned char* bytes, int size) {
  return Call(id, "Write", name, nullptr, [=](CStoreprotocol& store) {
    const int r = store.Write(name, bytes, size);
    if (r < 0) store.failedFiles.insert(name);
    return r;
  });
}

extern "C" int txqueue_store_close(uint64_t id, const char* name) {
  return Call(id, "Close", name, nullptr, [name](CStoreprotocol& store) {
    const int r = store.Close(name);
    if (r < 0) store.failedFiles.insert(name);
    return r;
  });
}

extern "C" int txqueue_store_delete(uint64_t id, const char* name) {
  return Call(id, "Delete", name, nullptr, [name](CStoreprotocol& store) { return store.Delete(name); });
}

extern "C" int txqueue_store_rename(uint64_t id, const char* from, const char* to) {
  return Call(id, "Rename", from, to, [=](CStoreprotocol& store) {
    if (store.failedFiles.count(from)) return store.Fail("Rename " + Names(from, to) + kNotWhole, -EIO);
    return store.Rename(from, to);
  });
}
