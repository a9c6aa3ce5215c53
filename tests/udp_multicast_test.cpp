// UDP streams to a multicast group, in a network namespace of the test's own:
// the sender itself joins the group (switches that snoop IGMP forward to
// members only), and its datagrams carry the chosen time-to-live.
#include <gtest/gtest.h>

#include <string>

#include "support/ApiStream.h"
#include "support/NetNamespace.h"
#include "support/Prerequisite.h"
#include "support/UdpReceiver.h"

namespace {

// One row per stream: the setting handed to the stream and the time-to-live its datagrams must
// arrive with. They differ only for setting 0, which is expected as 16 on the wire; 5 and 64
// arrive unchanged.
struct MulticastCase {
  int protocol;
  const char* group;
  int ttlSetting;
  int ttlOnWire;
};

TEST(UdpMulticast, SenderJoinsGroupAndSendsWithItsTtl) {
  NetNamespace ns;
  if (!ns.Error().empty()) PREREQUISITE_MISSING() << ns.Error();
  Api();

  const MulticastCase cases[] = {
      {PROTOCOL_UDP, "239.255.42.1", 0, 16},
      {PROTOCOL_UDP, "239.255.42.2", 5, 5},
      {PROTOCOL_UDP_MPEGTS, "239.255.42.3", 64, 64},
  };
  const bool entered = ns.RunInside([&] {
    for (const MulticastCase& c : cases) {
      SCOPED_TRACE(std::string(Api()->GetProtocolName(c.protocol)) + " to " + c.group + ", ttl setting " +
                   std::to_string(c.ttlSetting));
      const uint16_t port = FreeUdpPort();
      ASSERT_NE(port, 0);
      ASSERT_FALSE(GroupJoined(c.group));
      {
        ApiStream s(c.protocol, "Group");
        ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
        StreamSettings settings = LoopbackSettings(port);
        settings.host = c.group;
        settings.ttl = c.ttlSetting;
        ASSERT_TRUE(s.Apply(settings)) << s.Status();
        ASSERT_TRUE(s.Connect()) << s.Status();
        EXPECT_TRUE(GroupJoined(c.group)) << "only the sender runs";

        UdpReceiver receiver(c.group, port);
        ASSERT_TRUE(receiver.Ok());
        const StereoTone tone(48000, 48000 / 2);
        ASSERT_EQ(PushTone(s, tone, 48000, 960, false), 0) << s.Status();
        s.Close();
        receiver.Stop();
        const auto datagrams = receiver.Datagrams();
        ASSERT_FALSE(datagrams.empty());
        for (const Datagram& d : datagrams) EXPECT_EQ(d.ttl, c.ttlOnWire);
      }
      EXPECT_FALSE(GroupJoined(c.group)) << "left at close";
    }
  });
  ASSERT_TRUE(entered) << "could not enter the namespace";
}

}  // namespace
