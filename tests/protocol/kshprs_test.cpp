// Tests of the request descriptor: its bounded identity fields and the method groups that
// the dispatch relies on.
#include "protocol/kshprs.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestDescriptor, IdFieldOfSixteenCharactersIsStoredWholeWithoutTerminator) {
  WSQL_Request_t d{};
  d.password[0] = 'p';
  ASSERT_EQ(WSQL_SetIdField(d.userid, "ABCDEFGHIJKLMNOP"), 0);
  EXPECT_EQ(memcmp(d.userid, "ABCDEFGHIJKLMNOP", 16), 0);
  EXPECT_EQ(d.password[0], 'p');  // the neighbour field is untouched
  char out[WSQL_ID_FIELD_LENGTH + 1];
  EXPECT_STREQ(WSQL_GetIdField(d.userid, out), "ABCDEFGHIJKLMNOP");
}

TEST(RequestDescriptor, IdFieldRefusesSeventeenCharactersAndNull) {
  WSQL_Request_t d{};
  ASSERT_EQ(WSQL_SetIdField(d.userid, "orvadmin"), 0);
  EXPECT_EQ(WSQL_SetIdField(d.userid, "ABCDEFGHIJKLMNOPQ"), 6);
  EXPECT_EQ(WSQL_SetIdField(d.userid, nullptr), 6);
  char out[WSQL_ID_FIELD_LENGTH + 1];
  EXPECT_STREQ(WSQL_GetIdField(d.userid, out), "orvadmin");
}

TEST(RequestDescriptor, ShorterIdReplacesLongerOneCompletely) {
  WSQL_Request_t d{};
  ASSERT_EQ(WSQL_SetIdField(d.clientHost, "192.168.100.200"), 0);
  ASSERT_EQ(WSQL_SetIdField(d.clientHost, "host"), 0);
  char out[WSQL_ID_FIELD_LENGTH + 1];
  EXPECT_STREQ(WSQL_GetIdField(d.clientHost, out), "host");
}

TEST(RequestDescriptor, MethodGroupsCoverTheirMethods) {
  struct Case {
    uint32_t bit;
    bool subRequest, status, activation, isMethod;
  } cases[] = {
      {METHOD_ACTION_UPDATE, false, false, false, false},
      {METHOD_ACTION_EVENTS, false, false, false, false},
      {METHOD_EXECUTE, true, false, false, true},
      {METHOD_REDIRECT, true, false, false, true},
      {METHOD_EXPORT, true, false, false, true},
      {METHOD_EMAIL, true, false, false, true},
      {METHOD_LOGIN, false, false, false, false},
      {METHOD_THRESHOLDS, false, false, false, true},
      {METHOD_DEACTIVATE, false, false, true, true},
      {METHOD_ACTIVATE, false, false, true, true},
      {METHOD_ACTION, false, false, false, true},
      {METHOD_WTO, false, false, false, true},
      {METHOD_SQL, false, false, false, true},
      {METHOD_GET, false, false, false, true},
      {METHOD_RESURFACE, false, true, false, true},
      {METHOD_RESET, false, true, false, true},
      {METHOD_ACKNOWLEDGE, false, true, false, true},
      {METHOD_ALERT, false, true, false, true},
  };
  for (const Case& c : cases) {
    WSQL_Request_t d{};
    d.methods = c.bit | METHOD_ACTION_INSERT;
    EXPECT_EQ(WSQL_IsSubRequest(&d), c.subRequest) << std::hex << c.bit;
    EXPECT_EQ(WSQL_IsStatusMethod(&d), c.status) << std::hex << c.bit;
    EXPECT_EQ(WSQL_IsActivationMethod(&d), c.activation) << std::hex << c.bit;
    EXPECT_EQ(WSQL_RequestMethod(&d), c.isMethod ? c.bit : 0u) << std::hex << c.bit;
  }
}

}  // namespace
