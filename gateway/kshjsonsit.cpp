// kshjsonsit: the situation resources of the JSON face (see kshjsonsit.h).
#include "gateway/kshjsonsit.h"

#include "core/kshstatus.h"
#include "gateway/kshjson.h"
#include "protocol/kshhttp.h"
#include "protocol/kshjsonreq.h"

namespace {
int notYet(WSQL_HttpServer* server) {
  server->setRequestError(true, "Not available on this gateway.", nullptr, 0,
                          HTTP_STATUS_NOT_FOUND);
  return 0;
}
}  // namespace

int WSQL_JsonSituations(WSQL_HttpServer* server, WSQL_Hub*, WSQL_JsonRequest*) {
  return notYet(server);
}
int WSQL_JsonEvents(WSQL_HttpServer* server, WSQL_Hub*, WSQL_JsonRequest*) {
  return notYet(server);
}
int WSQL_JsonStream(WSQL_HttpServer* server, WSQL_Hub*, WSQL_JsonRequest*) {
  notYet(server);
  return server->writeJsonErrorResponse();
}
int WSQL_JsonOpenMetrics(WSQL_HttpServer* server, WSQL_Hub*, WSQL_JsonRequest*) {
  notYet(server);
  return server->writeJsonErrorResponse();
}
