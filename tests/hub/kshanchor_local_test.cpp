// Tests of the hand-over of the host's local server record to the hubs: which node is local,
// the validation level from the anchor's flags, version, build and national-language text, and
// records the hubs must not trust.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "hub/kshanchor.h"
#include "hub/kshhub.h"

namespace {

const char kLocalPath[] = "QX/DS:{SERVER=SRVR01 USER=KSH}";

// An anchor with a local server record named `node`; installed with WSQL_SetAnchor.
struct AnchorImage {
  LocalServerInfo info{};
  WSQL_Anchor anchor{};
  AnchorImage(const char* node, uint32_t flags, uint32_t caps) {
    snprintf(info.aliasName, sizeof info.aliasName, "%s", node);
    info.aliasLength = static_cast<uint32_t>(strlen(node));
    info.tavVersion = 420;
    info.tavBuild = 7;
    info.capabilities = caps;
    anchor.flags = flags;
    anchor.localServer = &info;
  }
  ~AnchorImage() { WSQL_SetAnchor(nullptr); }
};

TEST(AnchorHandOver, TheLocalServerReachesTheHubs) {
  struct Case {
    const char* nodeId;
    uint32_t flags;
    uint32_t caps;
    bool local;
    int validate;
    bool nls;
  } cases[] = {
      {"relay.hub", ANCHOR_VALIDATE, 0x110, true, 3, true},
      {"relay.hub", 0, 0x110, true, 1, true},
      {"relay.hub", ANCHOR_HOSTED, 0x010, true, 1, false},  // both capability bits are needed
      {"relay", 0, 0x110, false, 0, false},                 // a prefix is another node
      {"RELAY.HUB", 0, 0x110, false, 0, false},
  };
  for (const Case& c : cases) {
    AnchorImage image("relay.hub", c.flags, c.caps);
    WSQL_SetAnchor(&image.anchor);
    EXPECT_EQ(gAnchor, &image.anchor);
    WSQL_Hub hub("TAV", "svc", "any-alias", nullptr);
    hub.setServerPath("/var/hub.db", c.nodeId);
    EXPECT_EQ(strcmp(hub.getServerPath(), kLocalPath) == 0, c.local) << c.nodeId;
    EXPECT_EQ(hub.getValidate(), c.validate) << c.nodeId;
    EXPECT_EQ(hub.isHubNLS(), c.nls) << c.nodeId;
    EXPECT_EQ(hub.getTAVVersion(), c.local ? 420 : 0) << c.nodeId;
    EXPECT_EQ(hub.getTAVBuild(), c.local ? 7 : 0) << c.nodeId;
  }
  EXPECT_EQ(gAnchor, nullptr);
}

TEST(AnchorHandOver, UntrustworthyRecordsNameNoLocalHub) {
  WSQL_LocalHub local;
  EXPECT_EQ(WSQL_LocalHubFromAnchor(nullptr, &local), 5);
  WSQL_Anchor bare{};
  EXPECT_EQ(WSQL_LocalHubFromAnchor(&bare, &local), 5);  // no record

  AnchorImage tooLong("relay.hub", 0, 0x110);
  tooLong.info.aliasLength = 1000;
  EXPECT_EQ(WSQL_LocalHubFromAnchor(&tooLong.anchor, &local), 5);

  AnchorImage embeddedNul("relay.hub", 0, 0x110);
  embeddedNul.info.aliasLength = 12;  // covers the terminator and two zero bytes after it
  EXPECT_EQ(WSQL_LocalHubFromAnchor(&embeddedNul.anchor, &local), 5);

  AnchorImage full("", 0, 0x110);
  memset(full.info.aliasName, 'n', sizeof full.info.aliasName);  // no terminator at all
  full.info.aliasLength = sizeof full.info.aliasName;
  ASSERT_EQ(WSQL_LocalHubFromAnchor(&full.anchor, &local), 0);
  EXPECT_EQ(strlen(local.nodeName), sizeof full.info.aliasName);

  // Installing a refused record leaves no local hub behind from an earlier anchor.
  AnchorImage good("relay.hub", 0, 0x110);
  WSQL_SetAnchor(&good.anchor);
  WSQL_SetAnchor(&tooLong.anchor);
  WSQL_Hub hub("TAV", "svc", "a", nullptr);
  hub.setServerPath("/var/hub.db", "relay.hub");
  EXPECT_STRNE(hub.getServerPath(), kLocalPath);
}

}  // namespace
