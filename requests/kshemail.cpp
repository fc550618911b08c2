// kshemail: the e-mail request. The mail server a client names is only passed on (the mail
// layer traces it and always uses the configured relay); receivers are checked against
// ORVANE_MAIL_ALLOW before any sub-request runs.
#include "requests/kshemail.h"

#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "platform/history/history.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

// Checks an e-mail request, puts its optional message into the output and mails the collected
// text. parseXML stores the addresses and texts that the two later steps use, so it has to succeed
// before processResults runs. Errors for the client go to server, while refusals and failed sends
// are also traced under this anchor.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshemail");

WSQL_EMailRequest::WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document)
    : WSQL_MetaRequest(hub, exchange, document),
      mailServer(nullptr),
      sender(nullptr),
      receiver(nullptr),
      subject(nullptr),
      message(nullptr),
      attachmentTitle(nullptr) {}

int WSQL_EMailRequest::parseXML() {
  struct Field {
    const char* element;
    const char** target;
  } const fields[] = {{"server", &mailServer},   {"sender", &sender},
                      {"receiver", &receiver},   {"subject", &subject},
                      {"message", &message},     {"attachmenttitle", &attachmentTitle},
                      {nullptr, nullptr}};
  // Each target points at a member, so a new element needs just a table row. A failed lookup
  // leaves the null set by the constructor, which the checks below rely on.
  for (const Field* f = fields; f->element != nullptr; ++f) {
    char* value = nullptr;
    if (document->getElementValue(f->element, &value, nullptr) == 0) *f->target = value;
  }
  int rc = KSH_OK;
  if (mailServer == nullptr) {
    server->setRequestError(true, "Email server name/address missing.", nullptr, 0);
    rc = KSH_BAD_INPUT;
  }
  if (sender == nullptr) {
    server->setRequestError(true, "Email sender name missing.", nullptr, 0);
    rc = KSH_BAD_INPUT;
  }
  if (receiver == nullptr) {
    server->setRequestError(true, "Email receiver name missing.", nullptr, 0);
    rc = KSH_BAD_INPUT;
  }
  // Leaving here guarantees a non-null receiver for the allow check and its trace line.
  if (rc != 0) return rc;
  const char* why = nullptr;
  if (!Mail_RecipientsAllowed(receiver, &why)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Mail to \"%s\" refused: %s", receiver,
                 why != nullptr ? why : "not allowed");
    server->setRequestError(true, "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it.",
                            receiver, 0);
    return KSH_BAD_INPUT;
  }
  return KSH_OK;
}

int WSQL_EMailRequest::insertRequestData() {
  // Without a message not even an empty MESSAGE element is written.
  if (message == nullptr) return KSH_OK;
  // The message is the element's decoded text: escaped again so it stays text in the output.
  if (server->append("<MESSAGE>") != 0 || server->appendText(message) != 0 ||
      server->append("</MESSAGE>\n") != 0) {
    server->setRequestMemoryError();
  }
  return KSH_OK;
}

int WSQL_EMailRequest::processResults() {
  // A null outputText is replaced by an empty string, so Mail_Send gets a valid pointer even when
  // nothing was collected.
  long rc = Mail_Send(0, mailServer, receiver, sender, subject, message, attachmentTitle,
                      outputText != nullptr ? outputText : "", outputLength);
  // The low 32 bits of the result decide between success and failure; the trace shows the whole
  // value.
  if (static_cast<int32_t>(rc) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Mail to \"%s\" failed: %ld", receiver, rc);
    server->setRequestError(true, "Unable to email data.", nullptr, 0);
    return KSH_BAD_INPUT;
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "Mailed %u bytes to \"%s\"", outputLength, receiver);
  return KSH_OK;
}
