// kshprsget: the QX_Get setup. WSQL_SetupGetMethod addresses a request without a target to
// all managed systems and checks every requested column and filter against the catalog,
// turning attribute names into their identifier form, before the request engine builds the
// SELECT. It adds no texts of its own beyond literals.
#include <stdio.h>
#include <string.h>

#include <string>

#include "catalog/kshcat.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshprsget");

namespace {

constexpr int kRefused = 400;             // a name the catalog does not know
constexpr size_t kClientNameShown = 79;   // of an attribute name as the client wrote it

// At most `limit` bytes of text, cut before a character rather than inside one.
std::string cutText(const char* text, size_t limit) {
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return std::string(text, n);
  n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return std::string(text, n);
}

class GetSetup {
 public:
  GetSetup(WSQL_HttpServer* exchange, WSQL_Request_t* desc) : x_(exchange), d_(desc) {}
  int run();

 private:
  // Checks one name of the table: a column name, or (attribute mode) an attribute name that
  // is converted in place first. `what` names it in the message ("column", "filter
  // attribute", ...). 0 or 400.
  int checkName(WSQL_Table* table, const char** name, bool attribute, const char* what);
  int refuse(const std::string& message);

  WSQL_HttpServer* x_;
  WSQL_Request_t* d_;
};

int GetSetup::refuse(const std::string& message) {
  char user[WSQL_ID_FIELD_LENGTH + 1];
  Trace_Printf(&traceAnchor, TRACE_ERROR, "%s Request %s %.16s", message.c_str(),
               x_ != nullptr ? x_->getRequestClient() : "(no exchange)",
               WSQL_GetIdField(d_->userid, user));
  if (x_ != nullptr) x_->setRequestError(true, message.c_str(), nullptr, 0);
  return kRefused;
}

int GetSetup::checkName(WSQL_Table* table, const char** name, bool attribute, const char* what) {
  const char* given = *name != nullptr ? *name : "";
  if (d_->history && WSQL_CaseCompare(given, attribute ? "Write_Time" : "WRITETIME") == 0) {
    return KSH_OK;  // the history table's own first column
  }
  if (!attribute) {
    if (table->GetColumn(given) != nullptr) return KSH_OK;
    char message[64];
    snprintf(message, sizeof message, "QX_Get %s \"", what);
    return refuse(std::string(message) + given + "\" Not Found.");
  }
  const std::string asWritten = cutText(given, kClientNameShown);
  std::string converted = given;
  WSQL_ConvertAttr(&converted[0]);
  converted.resize(strlen(converted.c_str()));
  if (converted != given) {
    // The identifier form is never longer than the name, so it fits where the name is.
    memcpy(const_cast<char*>(*name), converted.c_str(), converted.size() + 1);
  }
  if (table->GetAttr(*name) != nullptr) return KSH_OK;
  char message[64];
  snprintf(message, sizeof message, "QX_Get %s \"", what);
  return refuse(std::string(message) + asWritten + "\" Not Found.");
}

int GetSetup::run() {
  // Without a target the request is for all managed systems.
  if ((d_->methods & METHOD_ACTION) == 0 && (d_->elements & ELEMENT_TARGET) == 0) {
    if (d_->parmaCount < 0 || d_->parmaCount >= WSQL_MAX_PARMA) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Insufficient resources for QX_Get default values");
      if (x_ != nullptr) x_->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    d_->parma[d_->parmaCount].name = "NODELIST";
    d_->parma[d_->parmaCount].value = "*ALL";
    d_->parmaCount++;
    d_->reqType |= REQTYPE_ALL_MANAGED;
  }
  if (d_->columnCount == 0 && d_->filterCount == 0) return KSH_OK;

  WSQL_Catalog* catalog = WSQL_GetCatalog();
  if (catalog == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Insufficient resources for QX_Get default values");
    if (x_ != nullptr) x_->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  const bool object = (d_->elements & ELEMENT_OBJECT) != 0;
  // A view's name finds its table too: the request engine runs it under the name given.
  WSQL_Table* table =
      catalog->ResolveTable(d_->table, object ? WSQL_NAMED_BY_OBJECT : WSQL_NAMED_BY_TABLE);
  if (table == nullptr) {
    if ((d_->methods & METHOD_ACTION) != 0) return KSH_OK;  // the engine decides
    return refuse(std::string(object ? "QX_Get object \"" : "QX_Get table \"") +
                  (d_->table != nullptr ? d_->table : "") + "\" Not Found.");
  }

  const bool attributes = d_->attributeMode != 0;
  for (uint32_t i = 0; i < d_->columnCount && i < static_cast<uint32_t>(WSQL_MAX_COLUMNS); i++) {
    int rc = checkName(table, &d_->columns[i], attributes, attributes ? "attribute" : "column");
    if (rc != 0) return rc;
  }
  for (int i = 0; i < d_->filterCount && i < WSQL_MAX_FILTERS; i++) {
    const bool afilter = d_->filters[i].isAfilter != 0;
    int rc = checkName(table, &d_->filters[i].name, afilter,
                       afilter ? "filter attribute" : "filter column");
    if (rc != 0) return rc;
  }
  return KSH_OK;
}

}  // namespace

int WSQL_SetupGetMethod(WSQL_HttpServer* exchange, WSQL_Request_t* desc) {
  Trace_Scope scope(&traceAnchor, "WSQL_SetupGetMethod");
  int rc;
  if (desc == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "WSQL_SetupGetMethod needs a descriptor.");
    rc = KSH_BAD_INPUT;
  } else {
    Recovery_Frame frame;
    Recovery_Push(&frame, "WSQL_SetupGetMethod");
    rc = Recovery_Run(&frame, [&]() -> int {
      GetSetup setup(exchange, desc);
      return setup.run();
    });
    if (frame.faulted) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected processing QX_Get Method values: %s",
                   frame.fault);
      if (exchange != nullptr) {
        exchange->setRequestError(true, "QX_Get Method values abnormal end", nullptr, 0);
      }
      rc = KSH_FAULT;
    }
    Recovery_Drop(&frame);
  }
  if (rc != KSH_OK && rc != kRefused && rc != KSH_NO_ROOM && exchange != nullptr) {
    char message[64];
    snprintf(message, sizeof message, "QX_Get method setup processing error. %d", rc);
    exchange->setRequestError(true, message, nullptr, 0);
  }
  scope.rc = rc;
  return rc;
}
