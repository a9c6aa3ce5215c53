/*
 * Ties the core to the concrete streamer classes: each is registered as a creator with the
 * protocol kinds it serves, and the storage layer's start and stop are forwarded. One class can
 * cover several kinds, since the creator passes the kind to its constructor.
 */
#include "core/Creators.h"

#include "hls/StreamerHls.h"
#include "mux/StreamerRtmp.h"
#include "mux/StreamerRtp.h"
#include "mux/StreamerRtsp.h"
#include "mux/StreamerSrt.h"
#include "mux/StreamerUdp.h"
#include "shout/StreamerShout.h"
#include "storeprotocol/Storeprotocol.h"
#include "uvox/StreamerShoutv2.h"

// A new class needs its header included above and a constructor taking the kind and the name,
// because CreatorOf builds it with make_shared.
void RegisterStreamerCreators() {
  // Each class registers here as it is added, in this order: shout (2, 1, 4),
  // rtp (5, 6), shoutv2 (3), udp (7, 8), rtmp (16, 18, 17, 20, 19, 21),
  // rtsp (15), srt (9, 10), hls (11, 12, 13, 14).
  CStreamer::RegisterCreator(CreatorOf<CStreamer_shout>(),
                             {PROTOCOL_ICECAST20, PROTOCOL_ICECAST2X, PROTOCOL_SHOUTCAST_V1});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_rtp>(), {PROTOCOL_RTP, PROTOCOL_RTP_MPEGTS});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_shoutv2>(), {PROTOCOL_SHOUTCAST});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_udp>(), {PROTOCOL_UDP, PROTOCOL_UDP_MPEGTS});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_rtmp>(), {PROTOCOL_RTMP, PROTOCOL_RTMPE, PROTOCOL_RTMPT,
                                                           PROTOCOL_RTMPS, PROTOCOL_RTMPTE, PROTOCOL_RTMPTS});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_rtsp>(), {PROTOCOL_RTSP});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_srt>(), {PROTOCOL_SRT, PROTOCOL_SRT_MPEGTS});
  CStreamer::RegisterCreator(CreatorOf<CStreamer_hls>(),
                             {PROTOCOL_HLS_FILE, PROTOCOL_HLS_SFTP, PROTOCOL_HLS_FTP, PROTOCOL_HLS_SYNC});
}

// Forwarding lets callers include only Creators.h, without the storage header.
bool StorageStaticInit() { return CStoreprotocol::StaticInit(); }
void StorageStaticExit() { CStoreprotocol::StaticExit(); }
