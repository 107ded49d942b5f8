// The get operation's output, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "device/uapi_fixture.h"

namespace device {
namespace {

using testing::HexKey;
using testing::UapiTest;

const std::string kFreshGet =
    "h1=1\nh2=2\nh3=3\nh4=4\n"
    "random_trailers=0\ndisable_cookies=0\n"
    "errno=0\n\n";

TEST_F(UapiTest, GetOfFreshDevice) {
  EXPECT_EQ(Get(), kFreshGet);
  // No private key and no header protection key: neither line appears.
  EXPECT_EQ(log.Errors(), std::vector<std::string>{});
}

TEST_F(UapiTest, SecondGetOnSameConnection) {
  EXPECT_EQ(testing::Exchange(*dev, {"get=1\n\n", "get=1\n\n"}), kFreshGet + kFreshGet);
}

TEST_F(UapiTest, GetOfConfiguredDevice) {
  ASSERT_EQ(Set("listen_port=51820\nfwmark=7\njc=3\njmin=50\njmax=60\n"
                "s1=40\ns2=30\ns3=20\ns4=16\n"
                "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
                "i1=<b 0xab><t>\ni3=<r 16> trailing text\n"
                "header_protection_key=" +
                HexKey("0f") +
                "\n"
                "content_padding_addition=8-64\n"
                "rekey_after_time=100-140\nrekey_timeout=5\nreject_after_time=170-190\n"
                "keepalive_timeout=9-11\nmax_handshake_attempts=10-20\n"
                "random_trailers=true\ndisable_cookies=1\n"),
            "errno=0\n\n");
  const std::string want =
      "listen_port=51820\nfwmark=7\njc=3\njmin=50\njmax=60\n"
      "s1=40\ns2=30\ns3=20\ns4=16\n"
      "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
      "i1=<b 0xab><t>\ni3=<r 16> trailing text\n"
      "header_protection_key=" +
      HexKey("0f") +
      "\n"
      "content_padding_addition=8-64\n"
      "rekey_after_time=100-140\nrekey_timeout=5\nreject_after_time=170-190\n"
      "keepalive_timeout=9-11\nmax_handshake_attempts=10-20\n"
      "random_trailers=1\ndisable_cookies=1\n"
      "errno=0\n\n";
  EXPECT_EQ(Get(), want);
}

TEST_F(UapiTest, TemplateSlotSetThenCleared) {
  ASSERT_EQ(Set("i1=<b 0x01>\ni2=<rd 4>\n"), "errno=0\n\n");
  ASSERT_NE(Get().find("i1=<b 0x01>\ni2=<rd 4>\n"), std::string::npos);
  // An empty value, or one without any tag, empties the slot.
  ASSERT_EQ(Set("i1=\ni2=no tags here\n"), "errno=0\n\n");
  EXPECT_EQ(Get(), kFreshGet);
}

TEST_F(UapiTest, GetWriteFailure) {
  struct failingWriter final : IpcWriter {
    base::Error Write(std::span<const uint8_t>) override { return base::Error::New("pipe is being closed"); }
  } w;
  base::Error err = dev->IpcGetOperation(w);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<IPCError>(), nullptr);
  EXPECT_EQ(err.As<IPCError>()->ErrorCode(), -5);
  EXPECT_EQ(err.Message(), "IPC error -5: failed to write output: pipe is being closed");
}

}  // namespace
}  // namespace device
