/*
 * RTP forward error correction: RFC 2733 parity FEC and RFC 5109 ULP FEC
 *
 * This file is part of FFmpeg.
 *
 * FFmpeg is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 *
 * FFmpeg is distributed in the hope that it will be useful,
 * but WITHOUT ANY WARRANTY; without even the implied warranty of
 * MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU
 * Lesser General Public License for more details.
 *
 * You should have received a copy of the GNU Lesser General Public
 * License along with FFmpeg; if not, write to the Free Software
 * Foundation, Inc., 51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA
 */

/**
 * @file
 * The rtp protocol writes every outgoing RTP packet here; the packets are
 * XORed into FEC buffers, and finished FEC packets go out over UDP to the RTP
 * host, by default at the RTP port + 2. Three covering schemes:
 * simple (span, every, delay), rotate (every span - 1 of span packets) and
 * 1d (the columns of a col x row matrix).
 */

#include <string.h>

#include "libavutil/avstring.h"
#include "libavutil/intreadwrite.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/parseutils.h"
#include "libavutil/random_seed.h"
#include "avformat.h"
#include "url.h"

#define FECRTP_KIND_ULPFEC    1
#define FECRTP_KIND_PARITYFEC 2

#define FECRTP_ALGO_SIMPLE 1
#define FECRTP_ALGO_1D     2
#define FECRTP_ALGO_ROTATE 3

// Only the fixed RTP header. CSRC entries and header extensions lie beyond it, so they are XORed
// and sent as part of the protected body, and the recovery lengths count them.
#define RTP_HEADER_SIZE 12

// One FEC packet in the making. fecrtp_start_fec claims a free slot with the first covered packet,
// fecrtp_add_to_fec XORs further ones in, and fecrtp_send_fec sends the result and frees the slot
// by zeroing size.
typedef struct FecRtpBuffer {
    // Sequence number of the first covered packet; bit n of the covering mask stands for sn_base +
    // n.
    uint16_t sn_base;
    uint32_t ssrc;
    // XOR of the covered packets' lengths, each without the 12 header bytes. XORing in the lengths
    // that did arrive leaves the length of the lost packet.
    uint16_t length_recovery;
    int size;       ///< bytes of the longest covered packet, 0 when free
    uint8_t *data;  ///< XOR of the covered packets from their first byte
} FecRtpBuffer;

typedef struct FecRtpContext {
    const AVClass *class;
    int kind;
    int algorithm;
    int ttl;
    int payload_type;
    char *host;
    int port;
    char *localaddr;
    int span;
    int every;
    int delay;
    int col;
    int row;

    int mask_bits;
    // Selects the 48-bit ULP mask instead of the 16-bit one, at a cost of 4 header bytes;
    // parityfec does not use it.
    int long_mask;
    URLContext *fec_hd;
    int ring_size;
    // Covered packets, the first in bit 0. The rotate scheme clears one bit of a copy for each FEC
    // packet; the others send it unchanged.
    uint64_t base_mask;
    FecRtpBuffer **ring;
    uint8_t *out_buf;
    uint16_t fec_sn;
    int packet_idx;
    uint32_t idx_wrap;
    int buffer_capacity;
    int out_buf_size;
    int setup_pending;
    // Packets still to pass before the send functions are first called. It is not set again when
    // packet_idx restarts, so the restart causes no pause in the FEC stream.
    int countdown;
    // The slot started last. The simple and 1d schemes find their other slots by distance from it,
    // so it must move only in fecrtp_start_fec.
    int ring_idx;
} FecRtpContext;

#define OFFSET(x) offsetof(FecRtpContext, x)
#define E AV_OPT_FLAG_ENCODING_PARAM

// The ranges bound each option alone; fecrtp_setup checks the combination. For example col=6 with
// row=8 needs a 48-bit mask, which ulpfec accepts and parityfec refuses.
static const AVOption options[] = {
    { "ttl",          "Time to live (in milliseconds, multicast only)", OFFSET(ttl), AV_OPT_TYPE_INT, { .i64 = -1 }, -1, INT_MAX, .flags = E },
    { "payload_type", "Specify RTP payload type for FEC packets", OFFSET(payload_type), AV_OPT_TYPE_INT, { .i64 = 98 }, 0, 127, .flags = E },
    { "port",         "Specify RTP port. Default is RTP port + 2", OFFSET(port), AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 127, .flags = E },
    { "host",         "Specify destination host. Default is same as RTP", OFFSET(host), AV_OPT_TYPE_STRING, { .str = NULL }, .flags = E },
    { "localaddr",    "Specify Local address. Default is same as RTP", OFFSET(localaddr), AV_OPT_TYPE_STRING, { .str = NULL }, .flags = E },
    { "kind",         "Set the FEC kind", OFFSET(kind), AV_OPT_TYPE_INT, { .i64 = FECRTP_KIND_ULPFEC }, 1, 2, .flags = E, .unit = "kind" },
        { "parityfec", "parityfec (RFC 2733)", 0, AV_OPT_TYPE_CONST, { .i64 = FECRTP_KIND_PARITYFEC }, 0, 0, .flags = E, .unit = "kind" },
        { "ulpfec",    "ulpfec (RFC 5109)",    0, AV_OPT_TYPE_CONST, { .i64 = FECRTP_KIND_ULPFEC },    0, 0, .flags = E, .unit = "kind" },
    { "algorithm",    "Set the covered packets algorithm", OFFSET(algorithm), AV_OPT_TYPE_INT, { .i64 = FECRTP_ALGO_SIMPLE }, 1, 3, .flags = E, .unit = "algorithm" },
        { "simple", "Simple: use span/every/delay", 0, AV_OPT_TYPE_CONST, { .i64 = FECRTP_ALGO_SIMPLE }, 0, 0, .flags = E, .unit = "algorithm" },
        { "1d",     "1D: column mode (similar to ST2022-1). Use col/row", 0, AV_OPT_TYPE_CONST, { .i64 = FECRTP_ALGO_1D }, 0, 0, .flags = E, .unit = "algorithm" },
        { "rotate", "Rotating: combine (span-1) packets in the last (span) packets in every way.", 0, AV_OPT_TYPE_CONST, { .i64 = FECRTP_ALGO_ROTATE }, 0, 0, .flags = E, .unit = "algorithm" },
    { "span",  "Number of packets covered each time (algorithm=simple,rotate)", OFFSET(span), AV_OPT_TYPE_INT, { .i64 = 2 }, 2, 24, .flags = E },
    { "every", "Insert a FEC packet every # RTP packets (algorithm=simple)", OFFSET(every), AV_OPT_TYPE_INT, { .i64 = 2 }, 1, 24, .flags = E },
    { "delay", "Send FEC packet # packets after last covered (algorithm=simple)", OFFSET(delay), AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 24, .flags = E },
    { "col",   "Number of matrix column (algorithm=1d)", OFFSET(col), AV_OPT_TYPE_INT, { .i64 = 4 }, 2, 24, .flags = E },
    { "row",   "Number of matrix row (algorithm=1d)", OFFSET(row), AV_OPT_TYPE_INT, { .i64 = 4 }, 2, 24, .flags = E },
    { NULL }
};

static const AVClass fecrtp_class = {
    .class_name = "fecrtp",
    .item_name  = av_default_item_name,
    .option     = options,
    .version    = LIBAVUTIL_VERSION_INT,
};

static const char *fecrtp_kind_name(const FecRtpContext *s)
{
    return s->kind == FECRTP_KIND_ULPFEC ? "ulpfec" : "parityfec";
}

// Copes with a half-built ring, since setup calls it when an allocation fails: the zeroed pointer
// array tells which slots exist. av_freep also clears the pointers, so the later call from
// fecrtp_close finds nothing left to free. ring_size must still be the value the ring was
// allocated with.
static void fecrtp_free_buffers(FecRtpContext *s)
{
    if (s->ring) {
        for (int i = 0; i < s->ring_size; i++) {
            if (s->ring[i])
                av_freep(&s->ring[i]->data);
            av_freep(&s->ring[i]);
        }
        av_freep(&s->ring);
    }
    av_freep(&s->out_buf);
}

// Opens only the UDP socket. Buffers wait for the first write, so wrong combinations of span,
// every, col and row are reported there and not here.
static int fecrtp_open(URLContext *h, const char *uri, int flags)
{
    FecRtpContext *s = h->priv_data;
    AVDictionary *udp_opts = NULL;
    char hostname[256], localaddr[64] = "", buf[1024];
    const char *query;
    int rtp_port, port;

    av_url_split(NULL, 0, NULL, 0, hostname, sizeof(hostname), &rtp_port, NULL, 0, uri);
    query = strchr(uri, '?');
    if (query)
        av_find_info_tag(localaddr, sizeof(localaddr), "localaddr", query);

    if (s->port) {
        port = s->port;
    } else {
        // The upper limit keeps rtp_port + 2 within 16 bits: 65533 gives 65535. A URL without a
        // port yields -1 and is refused as well.
        if (rtp_port < 1 || rtp_port > UINT16_MAX - 2) {
            av_log(h, AV_LOG_ERROR, "Invalid RTP base port %d\n", rtp_port);
            return AVERROR(EINVAL);
        }
        port = rtp_port + 2;
    }

    if (s->ttl > 0)
        av_dict_set_int(&udp_opts, "ttl", s->ttl, 0);
    // The option takes precedence over a localaddr tag in the RTP URL's query.
    if (s->localaddr && s->localaddr[0])
        av_dict_set(&udp_opts, "localaddr", s->localaddr, 0);
    else if (localaddr[0])
        av_dict_set(&udp_opts, "localaddr", localaddr, 0);

    ff_url_join(buf, sizeof(buf), "udp", NULL, s->host && s->host[0] ? s->host : hostname, port, NULL);
    if (ffurl_open_whitelist(&s->fec_hd, buf, flags, &h->interrupt_callback, &udp_opts,
                             h->protocol_whitelist, h->protocol_blacklist, h) < 0) {
        ffurl_closep(&s->fec_hd);
        av_dict_free(&udp_opts);
        return AVERROR(EIO);
    }
    av_dict_free(&udp_opts);

    h->max_packet_size = s->fec_hd->max_packet_size;
    s->setup_pending = 1;
    return 0;
}

/* Chooses the covering scheme and allocates the buffers on the first packet. */
static int fecrtp_setup(URLContext *h, int size)
{
    FecRtpContext *s = h->priv_data;
    int period, width;

    if (size - RTP_HEADER_SIZE < 0 || size - RTP_HEADER_SIZE > 65535) {
        av_log(h, AV_LOG_ERROR, "Invalid RTP packet size\n");
        return AVERROR_INVALIDDATA;
    }

    switch (s->algorithm) {
    case FECRTP_ALGO_1D:
        width = s->col * s->row;
        s->base_mask = 0;
        for (int i = 0; i < s->row; i++)
            s->base_mask |= UINT64_C(1) << (i * s->col);
        // Room for two matrices: one fills while the columns of the previous one are being sent.
        s->ring_size = 2 * s->col;
        period = s->col * s->row;
        break;
    case FECRTP_ALGO_ROTATE:
        width = s->span;
        s->base_mask = (UINT64_C(1) << s->span) - 1;
        // One slot for each packet that can be left out of a group.
        s->ring_size = s->span;
        period = s->span;
        break;
    default:
        // Each buffer takes packets for span / every steps of the schedule, so the division must
        // be exact. With span=6 and every=4 a buffer would collect 4 packets while its mask
        // claimed 6.
        if (s->span < s->every || s->span % s->every) {
            av_log(h, AV_LOG_ERROR, "'span' must be a multiple of 'every'\n");
            return AVERROR_INVALIDDATA;
        }
        width = s->span;
        s->base_mask = (UINT64_C(1) << s->span) - 1;
        // The buffers being filled plus those held back by delay. For span=4, every=2, delay=1
        // this gives 3 slots: two filling and one complete, waiting to go out.
        s->ring_size = s->delay + s->span / s->every;
        period = s->every;
        break;
    }

    if (s->kind == FECRTP_KIND_ULPFEC) {
        // The short ULP mask reaches 16 packets from sn_base. A 4 x 4 matrix still fits; 5 x 4
        // spans 20 and takes the long form.
        s->long_mask = width > 16;
        if (width > 48) {
            av_log(h, AV_LOG_ERROR, "Invalid FEC parameters: maximum mask is 48 bits\n");
            return AVERROR_INVALIDDATA;
        }
    } else if (width > 24) {
        av_log(h, AV_LOG_ERROR, "Invalid FEC parameters: maximum mask is 24 bits\n");
        return AVERROR_INVALIDDATA;
    }
    s->mask_bits = width;

    /* The index restarts at a multiple of the period: the schedule goes on. */
    s->idx_wrap   = INT32_MAX - INT32_MAX % period;
    s->packet_idx = 0;
    s->fec_sn     = (h->flags & AVFMT_FLAG_BITEXACT) ? 0 : av_get_random_seed() & 0xfff;

    // A stored packet may be 10 bytes over max_packet_size. The longest FEC header adds a net 18
    // bytes (30 minus the 12 of the RTP header), hence the 28 for ULP; parityfec adds 12 and needs
    // at most 22 of its 24. Change these numbers together with the layouts in fecrtp_send_fec.
    s->buffer_capacity = h->max_packet_size + 10;
    s->out_buf_size    = h->max_packet_size + (s->kind == FECRTP_KIND_PARITYFEC ? 24 : 28);
    s->ring    = av_calloc(s->ring_size, sizeof(*s->ring));
    s->out_buf = av_mallocz(s->out_buf_size);
    if (!s->ring || !s->out_buf)
        goto fail;
    for (int i = 0; i < s->ring_size; i++) {
        s->ring[i] = av_mallocz(sizeof(*s->ring[i]));
        if (!s->ring[i] || !(s->ring[i]->data = av_mallocz(s->buffer_capacity)))
            goto fail;
    }

    // fecrtp_start_fec advances before it uses a slot, so the first buffer lands in slot 0. The
    // rotate scheme relies on this, as it addresses its slots by fixed number.
    s->ring_idx      = s->ring_size - 1;
    s->setup_pending = 0;

    switch (s->algorithm) {
    case FECRTP_ALGO_1D:
        // A whole matrix passes first, because the sender works on the columns of the previous
        // one. With 4 x 4, packets 0 to 15 only fill buffers and packet 16 sends the first FEC
        // packet.
        s->countdown = s->col * s->row;
        av_log(h, AV_LOG_INFO, "FEC: %s algorithm 1d, col=%d, row=%d\n", fecrtp_kind_name(s), s->col, s->row);
        break;
    case FECRTP_ALGO_ROTATE:
        s->countdown = 0;
        av_log(h, AV_LOG_INFO, "FEC: %s algorithm rotate, span=%d\n", fecrtp_kind_name(s), s->span);
        break;
    default:
        // The first buffer is due at packet span - 1 + delay: for span=4 and delay=1, packets 0 to
        // 3 count down and packet 4 sends.
        s->countdown = s->span + s->delay - 1;
        av_log(h, AV_LOG_INFO, "FEC: %s algorithm simple, span=%d every=%d delay=%d\n",
               fecrtp_kind_name(s), s->span, s->every, s->delay);
        break;
    }
    return 0;

fail:
    av_log(h, AV_LOG_ERROR, "Failed to allocate the FEC buffer\n");
    fecrtp_free_buffers(s);
    return AVERROR(ENOMEM);
}

// Maps any ring position to a slot. Callers subtract from ring_idx, and C's remainder keeps the
// sign, so a negative result is lifted: in a ring of 8, position -3 becomes slot 5.
static int fecrtp_slot(const FecRtpContext *s, int idx)
{
    idx %= s->ring_size;
    return idx < 0 ? idx + s->ring_size : idx;
}

static int fecrtp_start_fec(URLContext *h, const uint8_t *buf, int size)
{
    FecRtpContext *s = h->priv_data;
    FecRtpBuffer *b;

    s->ring_idx = s->ring_idx + 1 == s->ring_size ? 0 : s->ring_idx + 1;
    b = s->ring[s->ring_idx];
    // A slot still in use means that the start and send schedules have drifted apart; overwriting
    // it would lose an FEC packet.
    if (b->size > 0) {
        av_log(h, AV_LOG_ERROR, "Internal error, buffer already used (%d)\n", s->ring_idx);
        return AVERROR(EINVAL);
    }
    b->sn_base         = AV_RB16(buf + 2);
    b->ssrc            = AV_RB32(buf + 8);
    // The header is stored too, since its flags, payload type and timestamp are also recovered by
    // XOR.
    memcpy(b->data, buf, size);
    b->length_recovery = size - RTP_HEADER_SIZE;
    b->size            = size;
    av_log(h, AV_LOG_DEBUG, "Starting new FEC[%d] SN=%hu SSRC=%X size=%d (packet idx %d)\n",
           s->ring_idx, b->sn_base, b->ssrc, size, s->packet_idx);
    return 0;
}

static void fecrtp_add_to_fec(URLContext *h, int slot, const uint8_t *buf, int size)
{
    FecRtpContext *s = h->priv_data;
    FecRtpBuffer *b = s->ring[slot];
    int common, i = 0;

    // Early in the stream the simple scheme also names slots that have not been started yet; those
    // are skipped.
    if (!b->size)
        return;
    av_log(h, AV_LOG_DEBUG, "Adding to FEC[%d] (packet idx %d)\n", slot, s->packet_idx);
    common = FFMIN(size, b->size);
    for (; i + 8 <= common; i += 8)
        AV_WN64(b->data + i, AV_RN64(b->data + i) ^ AV_RN64(buf + i));
    for (; i < common; i++)
        b->data[i] ^= buf[i];
    // Shorter packets count as padded with zeros, and XOR with zero is a plain copy. With 100
    // bytes stored and a packet of 120, bytes 0 to 99 are XORed and 100 to 119 copied. The copy
    // also overwrites what an earlier use of the slot left there, so buffers need no clearing.
    if (size > b->size)
        memcpy(b->data + b->size, buf + b->size, size - b->size);
    b->length_recovery ^= size - RTP_HEADER_SIZE;
    b->size = FFMAX(b->size, size);
}

/* RFC 5109 lists the first covered packet in the most significant bit. */
static uint64_t fecrtp_ulp_mask(uint64_t mask)
{
    // Bit n moves to bit 47 - n, so the first 16 packets land in the top 16 bits, the part the
    // short form sends. A 4 x 4 column mask of 0x1111 appears in that field as 0x8888.
    uint64_t ulp = 0;
    for (int n = 0; n < 48; n++)
        if (mask >> n & 1)
            ulp |= UINT64_C(1) << (47 - n);
    return ulp;
}

// Builds the FEC packet from the slot: a fresh RTP header, the recovery fields of the chosen kind,
// then the XORed bodies. buf is the media packet being written and lends only its timestamp; mask
// has the first covered packet in bit 0.
static int fecrtp_send_fec(URLContext *h, int slot, const uint8_t *buf, uint64_t mask)
{
    FecRtpContext *s = h->priv_data;
    FecRtpBuffer *b = s->ring[slot];
    const uint8_t *x = b->data;
    uint8_t *o = s->out_buf;
    int len, ret;

    if (!b->size) {
        av_log(h, AV_LOG_ERROR, "Internal error, want to send uninitialized buffer (%d)\n", slot);
        return AVERROR(EINVAL);
    }
    s->fec_sn++;

    if (s->kind == FECRTP_KIND_PARITYFEC) {
        // Version 2 is set outright, because the XOR of an even number of version fields is 0. The
        // padding, extension and CSRC count bits carry their XOR.
        o[0] = 0x80 | (x[0] & 0x3f);
        o[1] = (x[1] & 0x80) | s->payload_type;
        AV_WB16(o + 2, s->fec_sn);
        memcpy(o + 4, buf + 4, 4);
        AV_WB32(o + 8, b->ssrc);
        AV_WB16(o + 12, b->sn_base);
        AV_WB16(o + 14, b->length_recovery);
        // The marker's XOR already travels in the RTP header's second byte, so only the 7 payload
        // type bits go here.
        o[16] = x[1] & 0x7f;
        AV_WB24(o + 17, mask);
        memcpy(o + 20, x + 4, 4);
        memcpy(o + 24, x + RTP_HEADER_SIZE, b->size - RTP_HEADER_SIZE);
        // 24 header bytes replace the 12 of the media header.
        len = b->size + 12;
    } else {
        uint64_t ulp = fecrtp_ulp_mask(mask);
        int header = s->long_mask ? 30 : 26;

        o[0] = 0x80;
        o[1] = s->payload_type;
        AV_WB16(o + 2, s->fec_sn);
        memcpy(o + 4, buf + 4, 4);
        AV_WB32(o + 8, b->ssrc);
        // The 0x40 bit announces the long mask and has to agree with the header size chosen above,
        // or the receiver would read mask bytes as payload.
        o[12] = (s->long_mask ? 0x40 : 0) | (x[0] & 0x3f);
        o[13] = x[1];
        AV_WB16(o + 14, b->sn_base);
        memcpy(o + 16, x + 4, 4);
        AV_WB16(o + 20, b->length_recovery);
        AV_WB16(o + 22, b->size - RTP_HEADER_SIZE);
        AV_WB16(o + 24, ulp >> 32);
        if (s->long_mask)
            AV_WB32(o + 26, ulp & 0xffffffff);
        memcpy(o + header, x + RTP_HEADER_SIZE, b->size - RTP_HEADER_SIZE);
        len = header + b->size - RTP_HEADER_SIZE;
    }

    ret = ffurl_write(s->fec_hd, o, len);
    if (ret < 0)
        return ret;
    b->size = 0;
    return 0;
}

// Covers packet i in each of the span / every overlapping buffers. For span=4 and every=2, packet
// 2 starts slot 1 and is also XORed into slot 0, which ends up with packets 0 to 3.
static int fecrtp_add_simple(URLContext *h, const uint8_t *buf, int size, int i)
{
    FecRtpContext *s = h->priv_data;
    int n = s->span / s->every, first = 0, ret;

    if (i % s->every == 0) {
        if ((ret = fecrtp_start_fec(h, buf, size)) < 0)
            return ret;
        // The new buffer already holds this packet; XORing it in again would cancel it out.
        first = 1;
    }
    for (int k = first; k < n; k++)
        fecrtp_add_to_fec(h, fecrtp_slot(s, s->ring_idx - k), buf, size);
    return 0;
}

static int fecrtp_send_simple(URLContext *h, const uint8_t *buf, int i)
{
    FecRtpContext *s = h->priv_data;

    // Due when the packet that lies span - 1 + delay back was the first of a buffer. The
    // difference turns negative after packet_idx restarts, which does no harm, as only a zero
    // remainder counts.
    if ((i - s->span + 1 - s->delay) % s->every)
        return 0;
    // Steps back over the buffers started since. With span=4, every=2, delay=1, packet 4 has just
    // started slot 2, and (3 + 1) / 2 = 2 steps back lead to slot 0.
    return fecrtp_send_fec(h, fecrtp_slot(s, s->ring_idx - (s->span - 1 + s->delay) / s->every),
                           buf, s->base_mask);
}

/* With a ring of span buffers and span starts per group, Bj sits in slot j. */
static int fecrtp_add_rotate(URLContext *h, const uint8_t *buf, int size, int i)
{
    FecRtpContext *s = h->priv_data;
    // Slot j leaves out packet span - 1 - j of the group. For span=3, packet 0 starts slots 0 and
    // 1; packet 1 starts slot 2 and joins slot 0; packet 2 joins slots 1 and 2. The slots then
    // hold {0,1}, {0,2} and {1,2}.
    int k = i % s->span, ret;

    if (k == 0) {
        for (int j = 0; j < s->span - 1; j++)
            if ((ret = fecrtp_start_fec(h, buf, size)) < 0)
                return ret;
    } else if (k == 1) {
        if ((ret = fecrtp_start_fec(h, buf, size)) < 0)
            return ret;
        for (int j = 0; j < s->span - 2; j++)
            fecrtp_add_to_fec(h, j, buf, size);
    } else {
        for (int j = 0; j < s->span; j++)
            if (j != s->span - 1 - k)
                fecrtp_add_to_fec(h, j, buf, size);
    }
    return 0;
}

static int fecrtp_send_rotate(URLContext *h, const uint8_t *buf, int i)
{
    FecRtpContext *s = h->priv_data;
    int k = i % s->span, last = s->span - 1, ret;

    // Slot 0 lacks the group's last packet, so it is complete one packet before the others and
    // goes out early.
    if (k == s->span - 2)
        return fecrtp_send_fec(h, 0, buf, s->base_mask & ~(UINT64_C(1) << last));
    if (k != last)
        return 0;
    for (int j = 1; j < last; j++)
        if ((ret = fecrtp_send_fec(h, j, buf, s->base_mask & ~(UINT64_C(1) << (last - j)))) < 0)
            return ret;
    // The last slot began with packet 1, so its sn_base is one higher and its span - 1 packets
    // fill the lowest mask bits.
    return fecrtp_send_fec(h, last, buf, s->base_mask & ~(UINT64_C(1) << last));
}

// Row 0 starts one buffer per column, and later rows join them. By then ring_idx rests on the last
// column, so column c lies col - 1 - c slots before it.
static int fecrtp_add_1d(URLContext *h, const uint8_t *buf, int size, int i)
{
    FecRtpContext *s = h->priv_data;
    int r = i / s->col % s->row, c = i % s->col;

    if (r == 0)
        return fecrtp_start_fec(h, buf, size);
    fecrtp_add_to_fec(h, fecrtp_slot(s, s->ring_idx - s->col + c + 1), buf, size);
    return 0;
}

/* The columns of the previous matrix leave one every row packets. */
static int fecrtp_send_1d(URLContext *h, const uint8_t *buf, int i)
{
    FecRtpContext *s = h->priv_data;
    int r = i / s->col % s->row, c = i % s->col, m = r * s->col + c, slot;

    // Spreads the col FEC packets evenly over the matrix instead of sending them in a burst: for 4
    // x 4, packets 0, 4, 8 and 12 send columns 0 to 3.
    if (m % s->row)
        return 0;
    // In row 0 ring_idx is still moving and stands at column c of the new matrix, so the old
    // matrix begins col slots away from ring_idx - c. Afterwards it begins right behind ring_idx,
    // around the ring. With 4 x 4, packet 16 finds ring_idx 4 and slot 8, which wraps to 0; packet
    // 24 finds ring_idx 7 and slot 10, which wraps to 2.
    slot = r > 0 ? s->ring_idx + 1 + m / s->row : s->ring_idx - c + s->col + m / s->row;
    return fecrtp_send_fec(h, fecrtp_slot(s, slot), buf, s->base_mask);
}

// Adds the packet to its buffers first and sends second, because the packet that completes a
// buffer is often the one that triggers its sending. Success returns the full size whether or not
// an FEC packet went out.
static int fecrtp_write(URLContext *h, const uint8_t *buf, int size)
{
    FecRtpContext *s = h->priv_data;
    int i, ret;

    if (s->setup_pending && (ret = fecrtp_setup(h, size)) < 0)
        return ret;
    if (size > s->buffer_capacity) {
        av_log(h, AV_LOG_ERROR, "The RTP packet size exceed the max_packet_size\n");
        return AVERROR(EINVAL);
    }

    i = s->packet_idx;
    switch (s->algorithm) {
    case FECRTP_ALGO_1D:     ret = fecrtp_add_1d(h, buf, size, i);     break;
    case FECRTP_ALGO_ROTATE: ret = fecrtp_add_rotate(h, buf, size, i); break;
    default:                 ret = fecrtp_add_simple(h, buf, size, i); break;
    }
    if (ret < 0)
        return ret;

    if (s->countdown > 0) {
        s->countdown--;
    } else {
        switch (s->algorithm) {
        case FECRTP_ALGO_1D:     ret = fecrtp_send_1d(h, buf, i);     break;
        case FECRTP_ALGO_ROTATE: ret = fecrtp_send_rotate(h, buf, i); break;
        default:                 ret = fecrtp_send_simple(h, buf, i); break;
        }
        if (ret < 0)
            return ret;
    }

    s->packet_idx = (uint32_t)(i + 1) == s->idx_wrap ? 0 : i + 1;
    return size;
}

static int fecrtp_close(URLContext *h)
{
    FecRtpContext *s = h->priv_data;

    ffurl_closep(&s->fec_hd);
    fecrtp_free_buffers(s);
    return 0;
}

const URLProtocol ff_fecrtp_protocol = {
    .name            = "fecrtp",
    .url_open        = fecrtp_open,
    .url_write       = fecrtp_write,
    .url_close       = fecrtp_close,
    .priv_data_size  = sizeof(FecRtpContext),
    .flags           = URL_PROTOCOL_FLAG_NETWORK,
    .priv_data_class = &fecrtp_class,
};
