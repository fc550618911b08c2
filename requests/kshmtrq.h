// kshmtrq: WSQL_MetaRequest, the common frame of the request kinds that do more than one
// query (redirect, export, e-mail, execute). It reads the style sheet, prefix and suffix of a
// request document, runs the "request" sub-requests into the exchange's response buffer,
// each framed by its id, hands the collected text to the XSLT hook and then to the kind.
#ifndef ORVANE_REQUESTS_KSHMTRQ_H
#define ORVANE_REQUESTS_KSHMTRQ_H

#include <stdint.h>

#include "engine/kshreq.h"
#include "protocol/kshprs.h"
#include "requests/kshxslt.h"

class KSH_XML;
class WSQL_Hub;
class WSQL_HttpServer;

// Abstract base of the four kinds. One object serves one request document on the thread of
// its exchange and is deleted right after; it is never shared.
//
// Statuses: 0 success; 1 a file cannot be read or a sub-request cannot be parsed; 5, 6, 7, 8
// as the kinds and the engine report them. Errors meant for the client are recorded on the
// exchange (only the first is kept), which then answers with a fault.
// Runs a SOAP request text as if a client had posted it, with the exchange, hub, descriptor
// (zero-filled) and action of WSQL_StartSoapRequest: the SOAP entry, which sits above the
// request kinds and registers itself when the module is loaded.
typedef int (*WSQL_SoapRunner)(WSQL_HttpServer* server, WSQL_Hub* hub, char* body,
                               unsigned long* bodyLength, WSQL_Request_t* desc,
                               const char** action);
void WSQL_SetSoapRunner(WSQL_SoapRunner runner);
// The registered runner's result; without one a server error is recorded and 8 returned.
int WSQL_RunSoapText(WSQL_HttpServer* server, WSQL_Hub* hub, char* body,
                     unsigned long* bodyLength, WSQL_Request_t* desc, const char** action);

class WSQL_MetaRequest : public WSQL_Request {
 public:
  // `document` is the parsed request (the SOAP body, or a sub-request's fragment); it is not
  // owned and must outlive the request. `hub` is the hub the request runs on.
  WSQL_MetaRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document);
  // Releases the prefix, suffix and transform texts, then the request part.
  ~WSQL_MetaRequest() override;

  // --- Steps a kind may supply, in the order processRequest calls them ---
  virtual int parseXML();           // 0
  virtual int setupOutput();        // appends the prefix text; 0 (1 when the buffer is full)
  virtual int finishOutput();       // appends the suffix; outputText/Length = the buffer's text
  virtual int retrieveData();       // runs the sub-requests; 0
  virtual int insertRequestData();  // called before each QX_Get sub-request; 0
  virtual int processResults() = 0;

  // parseCommonParms, parseXML, setupOutput, retrieveData, finishOutput, transformResults,
  // processResults, stopping at the first non-zero status, which is returned. A fault inside
  // records the server error "Internal error processing request." and gives 8. A request file
  // the SOAP entry runs (requireLogon) first logs on (checkLogon) and is audited at the end.
  int processRequest();

  // Makes processRequest check the logon of a request file a client posted (or a stored one
  // the entry runs), and audit its run as `method` (its METHOD_* bit). Sub-requests inside a
  // request file run under that one check and are not marked.
  void requireLogon(uint32_t method) { entryMethod = method; }
  // On a hub that validates logons: the request file's own userid and password (beside its
  // sub-requests) must log on to the hub, and its user must be allowed to update (the hub's
  // access lists), before it writes, mails or forwards anything: its insert, attach, prefix
  // and suffix parts run no request of their own that would check it. 0, or 6 with the
  // refusal recorded as a client error ("Missing Userid or Password for TAV validation.",
  // "TAV logon validation failed.", "Hub User Access List Validation Failed."). Elsewhere 0.
  int checkLogon();
  // Style sheet, prefix and suffix names (the first non-empty elements of those names) and
  // the prefix and suffix files' texts (a file that cannot be read is left out). 0.
  int parseCommonParms();
  // With a style sheet: a zero status of the transform replaces the collected output (and its
  // part of the response buffer, less a leading XML declaration) by the transformed text; any
  // other status appends "<transform>FAILED</transform>". 0.
  int transformResults();

  // Reads the file `name` of the file directory into a new NUL-terminated text (*text,
  // released by the caller with free) and its length up to the first NUL. A null or empty
  // name: 0 and *text untouched. 1 when the file cannot be read, and also for an absolute
  // name, a name with a "." or ".." step, without a file directory, or when the file resolves
  // outside the file directory (symbolic links leading out).
  int readFile(const char* name, char** text, unsigned int* length);

  // --- Sub-request steps; `fragment` is the sub-request's element copied into a document of
  // its own, its root current ---
  int getRequest(KSH_XML* fragment);       // a QX_Get through the request engine
  int parseGetRequest(KSH_XML* fragment);  // grammar and Get setup into subDescriptor; 0 or 1
  int attachRequest(KSH_XML* fragment);    // a file's text, or the attach error element
  int insertRequest(KSH_XML* fragment);    // what the element holds, unchanged
  int insertXMLTagHeader();                // "<XML ID=\"id\">" when the request has an id
  int insertXMLTagTrailer();               // "</XML>" when it has one

  const char* getOutputText() const { return outputText; }
  unsigned int getOutputLength() const { return outputLength; }

 protected:
  // Makes the document's "request" elements its array, the first one current: 0, 5 when there
  // is none, 7 when memory ran out (the exchange's memory error is then set: the requests were
  // never run, which must not be answered as a success).
  int listRequests();

  WSQL_Hub* hub;                 // not owned
  WSQL_HttpServer* server;       // the exchange answered; not owned
  const char* action;            // action of the current QX_Get sub-request (a literal or
                                 // text of its fragment)
  KSH_XML* document;             // not owned
  WSQL_XSLT xslt;
  int transformStatus;
  const char* outputText;        // the collected output: the buffer's text or transformText
  unsigned int outputLength;
  char* transformText;           // owned (free)
  unsigned int transformLength;
  char* stylesheet;              // points into the document; null when absent
  WSQL_Request_t subDescriptor;  // the current QX_Get sub-request
  WSQL_Hub* subHub;              // the hub it addresses; not owned
  char* prefixName;              // into the document
  char* prefixText;              // owned (free)
  unsigned int prefixLength;
  char* suffixName;
  char* suffixText;              // owned (free)
  unsigned int suffixLength;
  char* requestId;               // "id" of the current "request" element; into the document
  // Credentials given beside the sub-requests (the method element's "userid" and "password",
  // outside every "request" element): a QX_Get sub-request that names none runs with them.
  const char* commonUserid;
  const char* commonPassword;
  // Length of the response buffer when processRequest began: the output before it belongs to
  // the request that ran this one (a stored request executed as a sub-request).
  uint64_t outputStart;
  uint32_t entryMethod;  // requireLogon's method bit; 0 for a sub-request

 private:
  void takeCommonCredentials();
  void takeBufferText();  // outputText/Length = the response buffer's text
  int runSubRequest(KSH_XML* fragment, const char* name);
};

#endif
