// The back-end side of the txqueue protocol: finds the live back-end of an id
// and calls it. No exception may travel into the media library's C code.
#include "storeprotocol/StoreBridge.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "storeprotocol/Storeprotocol.h"

namespace {

constexpr int kUnknownStore = -EINVAL;

template <class Operation>
int Call(uint64_t id, Operation operation) {
  CStoreprotocol* store = CStoreprotocol::FindLive(id);
  if (!store) return kUnknownStore;
  try {
    return operation(*store);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

}  // namespace

extern "C" int txqueue_store_prepare_name(uint64_t id, char* name) {
  return Call(id, [name](CStoreprotocol& store) {
    const char from = store.UsesForwardSlash() ? '\\' : '/';
    const char to = from == '/' ? '\\' : '/';
    for (char* c = name; *c; ++c)
      if (*c == from) *c = to;
    return 0;
  });
}

extern "C" int txqueue_store_open(uint64_t id, const char* name) {
  return Call(id, [name](CStoreprotocol& store) { return store.Open(name); });
}

extern "C" int txqueue_store_write(uint64_t id, const char* name, const unsigned char* bytes, int size) {
  return Call(id, [=](CStoreprotocol& store) { return store.Write(name, bytes, size); });
}

extern "C" int txqueue_store_close(uint64_t id, const char* name) {
  return Call(id, [name](CStoreprotocol& store) { return store.Close(name); });
}

extern "C" int txqueue_store_delete(uint64_t id, const char* name) {
  return Call(id, [name](CStoreprotocol& store) { return store.Delete(name); });
}

extern "C" int txqueue_store_rename(uint64_t id, const char* from, const char* to) {
  return Call(id, [=](CStoreprotocol& store) { return store.Rename(from, to); });
}
