/* The meeting point of the txqueue URL protocol (C, inside the media library's
 * URL layer) and the storage back-ends (C++). Every back-end call names its
 * back-end by id; an id that is not live answers AVERROR(EINVAL). The other
 * answers are the back-end's own: 0 or a byte count, or a negated errno. */
#ifndef VENTRIX_STOREPROTOCOL_STOREBRIDGE_H
#define VENTRIX_STOREPROTOCOL_STOREBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the txqueue protocol with the media library (StoreUrlProtocol.c). */
int txqueue_register_protocol(void);

/* Sets the separators of a name in place as the back-end wants them. */
int txqueue_store_prepare_name(uint64_t id, char *name);

int txqueue_store_open(uint64_t id, const char *name);
int txqueue_store_write(uint64_t id, const char *name, const unsigned char *bytes, int size);
int txqueue_store_close(uint64_t id, const char *name);
int txqueue_store_delete(uint64_t id, const char *name);
int txqueue_store_rename(uint64_t id, const char *from, const char *to);

#ifdef __cplusplus
}
#endif

#endif
