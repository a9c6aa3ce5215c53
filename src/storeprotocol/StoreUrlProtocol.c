/*
 * txqueue: the URL protocol through which the HLS muxer hands its files to the
 * stream's storage back-end. "txqueue://<id>/<name>" names the back-end by its
 * decimal id and the file by the rest of the URL, taken whole (white space and
 * any length). Every call goes at once to the back-end on the calling thread;
 * nothing is queued here.
 */
#include <errno.h>
#include <stdint.h>

#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "storeprotocol/StoreBridge.h"

typedef struct StoreUrlContext {
  const AVClass *class;
  uint64_t id; /* back-end of the open file */
  char *name;  /* the open file's name, separators as the back-end wants them */
} StoreUrlContext;

static int parse_url(const char *url, uint64_t *id, const char **name) {
  const char *p;
  uint64_t value = 0;

  if (!url || !av_strstart(url, "txqueue://", &p) || *p < '0' || *p > '9') return AVERROR(EINVAL);
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned digit = *p - '0';
    if (value > (UINT64_MAX - digit) / 10) return AVERROR(EINVAL);
    value = value * 10 + digit;
  }
  if (*p != '/' || !p[1]) return AVERROR(EINVAL);
  *id = value;
  *name = p + 1;
  return 0;
}

/* Scans a URL and copies its file name; the copy is the caller's to free. */
static int scan_url(void *logctx, const char *url, uint64_t *id, char **name) {
  const char *raw;

  if (parse_url(url, id, &raw) < 0) {
    av_log(logctx, AV_LOG_ERROR, "txstore_connect bad path %s\n", url ? url : "(null)");
    return AVERROR(EINVAL);
  }
  if (!(*name = av_strdup(raw))) return AVERROR(ENOMEM);
  return 0;
}

/* Sets the separators of a scanned name; an id without a live back-end is refused. */
static int prepare_name(void *logctx, const char *url, uint64_t id, char *name) {
  int ret = txqueue_store_prepare_name(id, name);

  if (ret < 0) av_log(logctx, AV_LOG_ERROR, "txstore_connect no storage for %s\n", url);
  return ret;
}

static int url_open2(URLContext *h, const char *url, int flags, AVDictionary **options) {
  StoreUrlContext *c = h->priv_data;
  uint64_t id;
  char *name;
  int ret;

  if (!url) url = h->filename;
  if ((ret = scan_url(h, url, &id, &name)) < 0) return ret;
  if ((ret = prepare_name(h, url, id, name)) < 0) {
    av_free(name);
    return ret;
  }
  av_log(h, AV_LOG_VERBOSE, "url_open2 %s\n", name);
  /* every open creates or truncates a file for writing, whatever the flags */
  if ((ret = txqueue_store_open(id, name)) < 0) {
    av_free(name);
    return ret;
  }
  av_free(c->name);
  c->id = id;
  c->name = name;
  return ret;
}

static int url_open(URLContext *h, const char *url, int flags) { return url_open2(h, url, flags, NULL); }

/* Never reads: it exists because the move opens its source for reading too. */
static int url_read(URLContext *h, unsigned char *buf, int size) {
  StoreUrlContext *c = h->priv_data;

  av_log(h, AV_LOG_VERBOSE, "url_read %s\n", c->name ? c->name : "");
  return AVERROR(EIO);
}

static int url_write(URLContext *h, const unsigned char *buf, int size) {
  StoreUrlContext *c = h->priv_data;

  if (!c->name) return AVERROR(EBADF);
  av_log(h, AV_LOG_VERBOSE, "url_write %s\n", c->name);
  return txqueue_store_write(c->id, c->name, buf, size);
}

static int url_close(URLContext *h) {
  StoreUrlContext *c = h->priv_data;
  int ret;

  if (!c->name) return AVERROR(EBADF);
  av_log(h, AV_LOG_VERBOSE, "url_close %s\n", c->name);
  ret = txqueue_store_close(c->id, c->name);
  av_freep(&c->name);
  return ret;
}

/* The context is allocated but not opened: its URL is scanned here. */
static int url_delete(URLContext *h) {
  uint64_t id;
  char *name;
  int ret;

  if ((ret = scan_url(h, h->filename, &id, &name)) < 0) return ret;
  if ((ret = prepare_name(h, h->filename, id, name)) >= 0) {
    av_log(h, AV_LOG_VERBOSE, "url_delete %s\n", name);
    ret = txqueue_store_delete(id, name);
  }
  av_free(name);
  return ret;
}

static int url_move(URLContext *h_src, URLContext *h_dst) {
  uint64_t id_src, id_dst;
  char *from = NULL, *to = NULL;
  int ret;

  if ((ret = scan_url(h_src, h_src->filename, &id_src, &from)) < 0 ||
      (ret = scan_url(h_dst, h_dst->filename, &id_dst, &to)) < 0)
    goto end;
  if ((ret = prepare_name(h_src, h_src->filename, id_src, from)) < 0 ||
      (ret = prepare_name(h_dst, h_dst->filename, id_dst, to)) < 0)
    goto end;
  /* a name means something only to its own back-end, so both are of the source's */
  if (id_src != id_dst) {
    av_log(h_src, AV_LOG_ERROR, "txstore_connect move across storages %s -> %s\n", h_src->filename,
           h_dst->filename);
    ret = AVERROR(EXDEV);
    goto end;
  }
  av_log(h_src, AV_LOG_VERBOSE, "url_move %s -> %s\n", from, to);
  ret = txqueue_store_rename(id_src, from, to);
end:
  av_free(from);
  av_free(to);
  return ret;
}

static const AVClass store_url_class = {
    .class_name = "txqueue",
    .item_name = av_default_item_name,
    .version = LIBAVUTIL_VERSION_INT,
};

static const URLProtocol StoreUrlProtocol = {
    .name = "txqueue",
    .url_open = url_open,
    .url_open2 = url_open2,
    .url_read = url_read,
    .url_write = url_write,
    .url_close = url_close,
    .priv_data_class = &store_url_class,
    .priv_data_size = sizeof(StoreUrlContext),
    .flags = URL_PROTOCOL_FLAG_NETWORK,
    .url_delete = url_delete,
    .url_move = url_move,
    .default_whitelist = "tcp,file",
};

int txqueue_register_protocol(void) { return ffurl_register_protocol(&StoreUrlProtocol); }
