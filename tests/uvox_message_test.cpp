// The Ultravox credential cipher, the message frame with the handshake table's
// builders and parsers, the byte buffer, the overflow queue and image kinds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "uvox/ByteBuffer.h"
#include "uvox/Image.h"
#include "uvox/UvoxMessage.h"
#include "uvox/Xtea.h"

namespace {

// Checks the building blocks of the protocol one at a time, mostly against fixed expected bytes
// and without a server. A request builder is looked up in the message table by row name and run on
// a session, and the send buffer is then compared as hex. In the other direction a framed answer
// is laid in the receive buffer for a row's parser to read. The session carries all state between
// these steps, so its settings must be filled in before a builder runs, and an answer put in place
// before a parser does.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string Sent(const CUvoxSession& s) { return Hex(s.sendBuffer.data, s.sendBuffer.used); }

// The table ends at the row whose name is null. An unknown name gives a null pointer, which
// callers dereference at once, so names passed in must match a row exactly.
const UvoxMessageRow* Row(const char* name) {
  for (const UvoxMessageRow* r = UvoxMessageTable; r->name; ++r)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

// Puts a received message into the session's receive buffer.
void Receive(CUvoxSession& s, uint16_t type, const std::string& payload) {
  // Seven bytes surround the payload: six of header and a closing zero. "ACK:z" has 5 bytes, so 12
  // are used. A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(s.recvBuffer.Reserve(payload.size() + 7));
  uint8_t* m = s.recvBuffer.data;
  m[0] = 0x5A;
  m[1] = 0;
  // Type and length both go high byte first, so 0x1009 is stored as 10 09.
  m[2] = type >> 8;
  m[3] = type & 0xFF;
  m[4] = payload.size() >> 8;
  m[5] = payload.size() & 0xFF;
  std::memcpy(m + 6, payload.data(), payload.size());
  m[6 + payload.size()] = 0;
  s.recvBuffer.used = payload.size() + 7;
}

TEST(Xtea, PublishedVectorAndBlockLengths) {
  // The length is passed explicitly because the key starts with a zero byte, at which a plain C
  // string would end.
  const std::string key("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  EXPECT_EQ(Xtea_EncryptHex("ABCDEFGH", key), "497df3d072612cb5");
  struct Case {
    std::string data;
    size_t hexLength;
  };
  // Data is filled up to blocks of 8 bytes and each byte gives two digits: 5 bytes become one
  // block and 16 digits, 9 bytes become two blocks and 32.
  for (const Case& c : std::vector<Case>{{"", 0}, {"abcde", 16}, {"abcdefgh", 16}, {"abcdefghi", 32}}) {
    const std::string hex = Xtea_EncryptHex(c.data, "key");
    EXPECT_EQ(hex.size(), c.hexLength) << c.data;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(Xtea, KeyIsPaddedOrCutToSixteenBytes) {
  EXPECT_EQ(Xtea_EncryptHex("secret", "k"),
            Xtea_EncryptHex("secret", std::string("k") + std::string(15, '\0')));
  EXPECT_EQ(Xtea_EncryptHex("secret", "0123456789abcdefWXYZ"), Xtea_EncryptHex("secret", "0123456789abcdef"));
  EXPECT_EQ(Xtea_EncryptHex("secret", ""), Xtea_EncryptHex("secret", std::string(16, '\0')));
  // Guards the equalities above, which would also hold for a cipher that ignored its key.
  EXPECT_NE(Xtea_EncryptHex("secret", "k"), Xtea_EncryptHex("secret", "j"));
}

TEST(Xtea, DecryptGivesDataWithItsPadding) {
  // The original length is not kept in the cipher text, so 6 bytes come back as 8 with two zeros
  // behind them. A caller that wants the text must strip them itself.
  EXPECT_EQ(Xtea_DecryptHex(Xtea_EncryptHex("hackme", "server key"), "server key"),
            std::string("hackme\0\0", 8));
  // Decrypts a fixed text, so an error shared by both directions cannot cancel itself out as it
  // could in the round trip above.
  EXPECT_EQ(
      Xtea_DecryptHex("497df3d072612cb5",
                      std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)),
      "ABCDEFGH");
}

TEST(UvoxMessage, HandshakeTableOrder) {
  std::vector<std::string> names;
  for (const UvoxMessageRow* r = UvoxMessageTable; r->name; ++r) {
    names.push_back(r->name);
    // The row's type leaves the class out; the full type is 0x1000 | type, as the parser test puts
    // it together.
    EXPECT_EQ(r->messageClass, 1) << r->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Cipher", "Authenticate", "MimeType", "Setup", "BufferSize",
                                             "MaxPayload", "IcyName", "IcyGenre", "IcyUrl", "IcyPub",
                                             "FlushMeta", "StandBy"}));
}

TEST(UvoxMessage, RequestsAsBuilt) {
  CUvoxSession s;
  s.mimeType = "audio/mpeg";
  s.bitrate = 128000;
  s.icyName = "Radio";
  s.icyGenre = "";
  s.icyUrl = "http://x";
  s.icyPublic = 1;
  struct Case {
    const char* row;
    std::string bytes;
  };
  // Each frame is 5a 00, two bytes of type, two of payload length, the payload and a closing 00.
  // For MimeType that is 5a00, 1040, 000a for ten characters, the text, then 00.
  const std::vector<Case> cases = {
      {"Cipher",
       "5a0010090003"
       "322e31"
       "00"},
      {"MimeType", "5a001040000a" + Hex(reinterpret_cast<const uint8_t*>("audio/mpeg"), 10) + "00"},
      {"Setup", "5a001002000d" + Hex(reinterpret_cast<const uint8_t*>("128000:128000"), 13) + "00"},
      {"BufferSize", "5a0010030005" + Hex(reinterpret_cast<const uint8_t*>("240:1"), 5) + "00"},
      {"MaxPayload", "5a0010080007" + Hex(reinterpret_cast<const uint8_t*>("16377:0"), 7) + "00"},
      {"IcyName", "5a0011000005" + Hex(reinterpret_cast<const uint8_t*>("Radio"), 5) + "00"},
      {"IcyGenre",
       "5a0011010000"
       "00"},
      {"IcyUrl", "5a0011020008" + Hex(reinterpret_cast<const uint8_t*>("http://x"), 8) + "00"},
      {"IcyPub",
       "5a001103000131"
       "00"},
      {"FlushMeta",
       "5a001006000130"
       "00"},
      {"StandBy",
       "5a001004000130"
       "00"},
  };
  for (const Case& c : cases) {
    // One session serves all cases, so a builder must start its buffer afresh; leftovers of the
    // previous message would show in the comparison.
    ASSERT_TRUE(Row(c.row)->builder(s)) << c.row;
    EXPECT_EQ(Sent(s), c.bytes) << c.row;
  }
}

TEST(UvoxMessage, IcyRowsFollowTheName) {
  CUvoxSession s;
  s.icyGenre = "Jazz";
  s.icyUrl = "http://x";
  // Genre and URL are already set here, so only the missing name can make their builders refuse.
  for (const char* row : {"IcyName", "IcyGenre", "IcyUrl"}) EXPECT_FALSE(Row(row)->builder(s)) << row;
  s.icyName = "Radio";
  for (const char* row : {"IcyName", "IcyGenre", "IcyUrl"}) EXPECT_TRUE(Row(row)->builder(s)) << row;
}

TEST(UvoxMessage, AuthenticateCarriesUserThenPasswordEnciphered) {
  CUvoxSession s;
  s.streamId = 7;
  s.userId = "dj";
  s.password = "hackme";
  s.cipherKey = "k3y";
  ASSERT_TRUE(Row("Authenticate")->builder(s));
  const std::string text = "2.1:7:" + Xtea_EncryptHex("dj", "k3y") + ":" + Xtea_EncryptHex("hackme", "k3y");
  // Skips the 6 header bytes and leaves out the closing zero, 7 bytes of framing in all.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.sendBuffer.data + 6), s.sendBuffer.used - 7), text);

  // A text over 127 characters is cut there.
  s.password = std::string(80, 'p');
  ASSERT_TRUE(Row("Authenticate")->builder(s));
  EXPECT_EQ(s.sendBuffer.used, 127u + 7);
  EXPECT_EQ(s.sendBuffer.data[4], 0);
  // The length field gives the cut length of 127, not the 183 the text would have had.
  EXPECT_EQ(s.sendBuffer.data[5], 127);
}

TEST(UvoxMessage, GrowthKeepsTheFirstTwoBytes) {
  CUvoxSession s;
  const std::string big(5000, 'x');
  ASSERT_TRUE(UvoxMsg_Build(s, UVOX_MSG_AUDIO_MPEG, big.data(), big.size()));
  // The buffer grows to exactly what the message needs: 5000 bytes of payload and 7 of framing.
  EXPECT_EQ(s.sendBuffer.capacity, 5007u);
  EXPECT_EQ(Hex(s.sendBuffer.data, 6), "5a0070001388");
  EXPECT_EQ(s.sendBuffer.data[5006], 0);
  // 65536 is one more than the 16-bit length field can hold. The null payload also means that the
  // refusal has to come before anything is copied.
  EXPECT_FALSE(UvoxMsg_Build(s, UVOX_MSG_AUDIO_MPEG, nullptr, 65536));
}

TEST(UvoxMessage, FragmentHeader) {
  CUvoxSession s;
  ASSERT_TRUE(UvoxMsg_BuildFragment(s, UVOX_MSG_METADATA_XML, 1, 1, 1, nullptr, 0));
  EXPECT_EQ(Sent(s),
            "5a0039020006000100010001"
            "00");
  // Three different numbers show that the words go out in argument order, which 1, 1, 1 could not.
  // The frame length of 8 counts these 6 bytes as well as the 2 of data.
  ASSERT_TRUE(UvoxMsg_BuildFragment(s, UVOX_MSG_ALBUM_ART + 1, 3, 2, 1, "ab", 2));
  EXPECT_EQ(Sent(s),
            "5a0041010008000300020001"
            "6162"
            "00");
}

TEST(UvoxMessage, Parsers) {
  struct Case {
    const char* row;
    std::string answer;
    bool ok;
    std::string detail;
  };
  // An answer needs at least one character after "ACK:". Numbers are read leniently: leading
  // blanks are skipped and text that is no number counts as 0 without an error. MaxPayload must be
  // at least 7, one more than the 6 bytes of a fragment header.
  const std::vector<Case> cases = {
      {"Cipher", "ACK", false, "Cipher response payload too short"},
      {"Cipher", "ACK:", false, "Cipher response payload too short"},
      {"Cipher", "ACK:z", true, ""},
      {"BufferSize", "ACK:", false, "BufferSize response payload too short"},
      {"BufferSize", "ACK:x9", true, ""},
      {"BufferSize", "ACK: 240", true, ""},
      {"MaxPayload", "ACK:", false, "MaxPayload response payload too short"},
      {"MaxPayload", "ACK:6", false, "MaxPayload too small: 6"},
      {"MaxPayload", "ACK:-3", false, "MaxPayload too small: -3"},
      {"MaxPayload", "ACK:7", true, ""},
  };
  for (const Case& c : cases) {
    // A new session for each case, so that the detail text of an earlier refusal cannot linger.
    CUvoxSession s;
    const UvoxMessageRow* row = Row(c.row);
    Receive(s, static_cast<uint16_t>(0x1000 | row->type), c.answer);
    EXPECT_EQ(row->parser(s), c.ok) << c.row << " " << c.answer;
    EXPECT_EQ(s.detail, c.detail) << c.row << " " << c.answer;
  }
  CUvoxSession s;
  Receive(s, UVOX_MSG_CIPHER, "ACK:z");
  Row("Cipher")->parser(s);
  EXPECT_EQ(s.cipherKey, "z");
  Receive(s, UVOX_MSG_BUFFER_SIZE, "ACK:x9");
  Row("BufferSize")->parser(s);
  EXPECT_EQ(s.bufferSize, 0);
  Receive(s, UVOX_MSG_BUFFER_SIZE, "ACK: 240");
  Row("BufferSize")->parser(s);
  EXPECT_EQ(s.bufferSize, 240);
  Receive(s, UVOX_MSG_MAX_PAYLOAD, "ACK:6");
  Row("MaxPayload")->parser(s);
  EXPECT_EQ(s.maxPayload, 6);  // stays after the refusal
}

TEST(ByteBuffer, AssignCopiesUsedBytes) {
  ByteBuffer source;
  ASSERT_TRUE(source.Reserve(10));
  std::memcpy(source.data, "0123456789", 10);
  source.used = 4;
  ByteBuffer owned;
  owned.Assign(source);
  EXPECT_EQ(owned.used, 4u);
  // An owning buffer takes over the source's capacity too, although only 4 bytes are in use.
  EXPECT_EQ(owned.capacity, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(owned.data), 4), "0123");

  uint8_t block[3] = {};
  ByteBuffer borrowed;
  // The block lives on the stack, so this buffer may neither free nor replace it. That is why 4
  // bytes are refused when only 3 fit, both here and in the Reserve below.
  borrowed.owns = false;
  borrowed.data = block;
  borrowed.capacity = sizeof block;
  borrowed.Assign(source);  // does not fit: unchanged
  EXPECT_EQ(borrowed.used, 0u);
  source.used = 2;
  borrowed.Assign(source);
  EXPECT_EQ(borrowed.used, 2u);
  EXPECT_EQ(block[1], '1');
  EXPECT_FALSE(borrowed.Reserve(4));
}

// The fill level and drops of the overflow queue with a given number of full
// chunks behind the head, measured by one more append.
TEST(UvoxQueue, FillLevelAndDrop) {
  struct Case {
    int behind;
    uint32_t fill;
    uint32_t dropped;
  };
  const std::string chunk(UvoxQueueChunk::kSize, 'q');
  // The expected levels equal behind * 100 / 58, rounded down: 23 gives 39, 24 gives 41, 57 gives
  // 98. At 58 the level is 100 and a chunk is dropped.
  for (const Case& c : std::vector<Case>{{23, 39, 0}, {24, 41, 0}, {35, 60, 0}, {57, 98, 0}, {58, 100, 1}}) {
    CUvoxSession s;
    // Runs once more than the number behind, because the head chunk is full as well.
    for (int i = 0; i <= c.behind; ++i)
      UvoxSession_QueueAppend(s, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    const uint64_t before = s.queuedBytes;
    UvoxSession_QueueAppend(s, reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(s.queueFill, c.fill) << c.behind;
    EXPECT_EQ(s.droppedChunks, c.dropped) << c.behind;
    // A drop takes a whole chunk off the count, while the one new byte is still added.
    EXPECT_EQ(s.queuedBytes, before + 1 - c.dropped * chunk.size()) << c.behind;
  }
}

TEST(UvoxQueue, MessagesGoBehindQueuedBytesInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CUvoxSession s;
  s.socket = pair[0];
  UvoxSession_QueueAppend(s, reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_TRUE(UvoxMsg_Build(s, UVOX_MSG_AUDIO_MPEG, "de", 2));
  // The queue must drain before the new message is written, or the server would see a frame in the
  // middle of older bytes.
  EXPECT_TRUE(UvoxSession_Send(s));
  EXPECT_EQ(s.queuedBytes, 0u);
  char got[32] = {};
  const ssize_t n = recv(pair[1], got, sizeof got, 0);
  EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(got), static_cast<size_t>(n)),
            "616263"
            "5a0070000002"
            "6465"
            "00");
  // The test closes both descriptors itself, so the session gives its one up first.
  s.socket = -1;
  close(pair[0]);
  close(pair[1]);
}

TEST(UvoxQueue, FailedSendQueuesNothing) {
  CUvoxSession s;  // no socket
  ASSERT_TRUE(UvoxMsg_Build(s, UVOX_MSG_AUDIO_MPEG, "de", 2));
  EXPECT_FALSE(UvoxSession_Send(s));
  // The failure is told by the return value alone; no part of the message may stay behind for a
  // later send.
  EXPECT_EQ(s.queuedBytes, 0u);
}

TEST(Image, KindsByFirstBytes) {
  struct Case {
    std::string bytes;
    ImageKind kind;
  };
  // Explicit lengths keep the zero bytes in the signatures.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::string jp2("\x00\x00\x00\x0CjP  \r\n", 10);
  // A bare 8-byte PNG signature is not enough; one more byte must follow. The JPEG 2000 signature
  // counts from its 11th byte on and is reported as plain JPEG, so it also shares that MIME type.
  const std::vector<Case> cases = {
      {"", IMAGE_UNKNOWN},         {"GIF", IMAGE_UNKNOWN},     {png, IMAGE_UNKNOWN},
      {png + "x", IMAGE_PNG},      {"GIF89a", IMAGE_GIF},      {"\xFF\xD8\xFF\xE0", IMAGE_JPEG},
      {jp2, IMAGE_UNKNOWN},        {jp2 + "\x87", IMAGE_JPEG}, {std::string("BM\x10\x00", 4), IMAGE_BMP},
      {"RIFFWEBP", IMAGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    // The extra byte gives the empty case a real buffer to work on.
    ASSERT_TRUE(b.Reserve(c.bytes.size() + 1));
    std::memcpy(b.data, c.bytes.data(), c.bytes.size());
    b.used = c.bytes.size();
    EXPECT_EQ(Image_DetectKind(b), c.kind) << Hex(b.data, b.used);
  }
  EXPECT_EQ(Image_KindMime(IMAGE_UNKNOWN), "");
  EXPECT_EQ(Image_KindMime(IMAGE_PNG), "image/png");
  EXPECT_EQ(Image_KindMime(IMAGE_JPEG), "image/jpeg");
  EXPECT_EQ(Image_KindMime(IMAGE_GIF), "image/gif");
  EXPECT_EQ(Image_KindMime(IMAGE_BMP), "image/bmp");
}

}  // namespace
