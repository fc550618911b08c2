// Location-broker lookups of the SQL client library: the broker file (ORVANE_BROKER) names
// each hub server by TAV name with its node id and database; a lookup result lives behind a
// handle until it is destroyed.
#include <string.h>

#include <fstream>
#include <new>
#include <string>

#include "platform/base/base.h"
#include "platform/sql/sqlengine.h"
#include "platform/sql/sqlhandles.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

using namespace hubsql;

namespace {

struct LookupObj : Object {
  std::string server;
  std::string address;
};

int NoMemory() { return Fail(SQL_NO_MEMORY, "no memory for the SQL client library"); }

}  // namespace

int Sql_LbLookup(uint32_t flags, const char* tavName, void* reserved1, void* reserved2,
                 void* reserved3, void* reserved4, const char** serverName, const char** address,
                 int* count, SqlHandle* lookup) {
  (void)flags, (void)reserved1, (void)reserved2, (void)reserved3, (void)reserved4;
  ClearError();
  try {
    if (!tavName || !serverName || !address || !count || !lookup)
      return Fail(SQL_BAD_ARGUMENT, "Sql_LbLookup: a required argument is null");
    int wanted = *count < 1 ? 1 : *count;
    *count = 0;
    *serverName = nullptr;
    *address = nullptr;
    const char* broker = Base_GetEnv("ORVANE_BROKER", nullptr);
    if (!broker)
      return Fail(SQL_COMM_NO_BROKER, "no location broker: set ORVANE_BROKER to the broker file");
    std::ifstream in(broker);
    if (!in)
      return Fail(SQL_COMM_NO_BROKER, "location broker file %s cannot be read; check ORVANE_BROKER", broker);
    std::string folder(broker);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
    auto found = std::make_shared<LookupObj>();
    int matches = 0;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
      lineNumber++;
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      const char* ws = " \t\r\n";
      size_t a = line.find_first_not_of(ws);
      if (a == std::string::npos) continue;
      size_t aEnd = line.find_first_of(ws, a);
      size_t b = aEnd == std::string::npos ? std::string::npos : line.find_first_not_of(ws, aEnd);
      size_t bEnd = b == std::string::npos ? std::string::npos : line.find_first_of(ws, b);
      size_t c = bEnd == std::string::npos ? std::string::npos : line.find_first_not_of(ws, bEnd);
      if (c == std::string::npos) {
        Trace_Printf(&traceAnchor, TRACE_ERROR,
                     "location broker %s line %d ignored: it needs TAVNAME SERVERNAME ADDRESS", broker,
                     lineNumber);
        continue;
      }
      size_t cEnd = line.find_last_not_of(ws);
      if (line.find('}', c) != std::string::npos) {
        Trace_Printf(&traceAnchor, TRACE_ERROR,
                     "location broker %s line %d ignored: an address cannot hold '}'", broker, lineNumber);
        continue;
      }
      if (line.compare(a, aEnd - a, tavName) != 0 || strlen(tavName) != aEnd - a) continue;
      if (++matches > 1) continue;
      found->server = line.substr(b, bEnd - b);
      std::string addr = line.substr(c, cEnd - c + 1);
      if (addr.compare(0, 13, "postgresql://") != 0 && addr[0] != '/') addr = folder + "/" + addr;
      found->address = addr;
    }
    int status = Handles().Add(found, SQL_KIND_LOOKUP, lookup);
    if (status) return status;
    *count = matches < wanted ? matches : wanted;
    if (matches > 0) {
      *serverName = found->server.c_str();
      *address = found->address.c_str();
    }
    Trace_Printf(&traceAnchor, TRACE_STATE, "lookup of TAV %s: %d found", tavName, matches);
    return 0;
  } catch (const std::bad_alloc&) {
    return NoMemory();
  }
}

int Sql_DestroyLbLookup(SqlHandle lookup) {
  ClearError();
  return Handles().Remove(lookup, SQL_KIND_LOOKUP);
}

