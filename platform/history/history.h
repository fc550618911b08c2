// The history client: History_Export appends the records of a record file to a table of the
// warehouse (a SQLite database, ORVANE_WAREHOUSE) described by the record file's metafile;
// Mail_Send mails a text with an attachment through the configured SMTP relay (libcurl).
// Both are safe from any thread: every call opens its own database connection or transfer.
#ifndef ORVANE_PLATFORM_HISTORY_H
#define ORVANE_PLATFORM_HISTORY_H

#include <stddef.h>

// --- History_Export ---

// Flag of History_Export: append the records as new rows (the only flag there is).
constexpr unsigned HISTORY_EXPORT_APPEND = 0x80000000u;

// Columns the export adds to every warehouse table besides the metafile's: the node name and
// the TAV names given to History_Export, so that each row names the hub that produced it.
#define HISTORY_COLUMN_NODE "ORIGINNODE"
#define HISTORY_COLUMN_TAVS "TAVNAMES"

// Appends every record of `recordFile` to the warehouse, in one transaction.
//
// The metafile is `recordFile` followed by ".hdr": tab-separated column descriptions
// "TABLE.COLUMN(char,OFFSET,LENGTH)"; a column written without "TABLE." belongs to the table
// the others name (all that name one must name the same). Names are letters, digits and "_",
// starting with a letter or "_", at most 64 characters. The record length is the end of the
// furthest column; the record file holds whole records only. A value is its bytes up to the
// first NUL, without trailing blanks.
// The table is created when missing with the metafile's columns (TEXT) and the two
// HISTORY_COLUMN_* columns; an existing table must have all of them.
//
// `flags`: HISTORY_EXPORT_APPEND. `nodeName`: the hub's node name (may be null: stored as
// NULL). `tavNames`: texts each followed by a NUL, one more NUL at the end (may be null);
// stored joined by ",". The `reserved*` arguments must be 0.
// Returns 0; 6 a bad argument, unknown flag, malformed metafile or name, a record file that
// does not hold whole records, or a table that lacks a column; 7 no memory; 8 a file that
// cannot be read, or a warehouse that cannot be opened or written (nothing is appended then).
int History_Export(unsigned flags, const char* recordFile, long reserved3, long reserved4,
                   long reserved5, long reserved6, long reserved7, long reserved8,
                   const char* nodeName, long reserved10, long reserved11, long reserved12,
                   const char* tavNames, long reserved14, long reserved15);

// --- Mail_Send ---

// True when mail may go to every address of `receivers` (addresses separated by ",", ";" or
// blanks; at least one). Each must be a plain address local@domain (no display name, no
// control characters, blanks or any of ()<>[]:;@\\," nor the routing characters % and ! in
// its local part) and match a pattern of
// ORVANE_MAIL_ALLOW (separated by blanks, "," or ";"; unset or empty: no address):
//   "user@example.org"  that address;
//   "example.org" or "@example.org"  every address of that domain;
//   "*.example.org" or ".example.org"  every address of a subdomain of it.
// Addresses and patterns compare without regard to case. On refusal *why (when not null)
// points at a static text naming the reason.
bool Mail_RecipientsAllowed(const char* receivers, const char** why);

// Mails `length` bytes of `data` as an attachment, with `message` (may be null) as the text in
// front of it, to `receiver` (one or more addresses, as above).
//
// The mail goes to the configured relay: ORVANE_SMTP_HOST and ORVANE_SMTP_PORT, encrypted as
// ORVANE_SMTP_TLS says ("none", "starttls": STARTTLS required, "tls": TLS from the start), with
// ORVANE_SMTP_USER / ORVANE_SMTP_PASSWORD when a user is set (the password is never traced).
// `server` names the mail server the client asked for; it is only traced: a client never
// chooses where the gateway connects to, nor where its relay credentials go.
// The envelope sender and From are ORVANE_SMTP_FROM when set (the client's `sender` then
// becomes Reply-To), else `sender`. `subject` (may be null) is encoded when it is not ASCII;
// `attachmentTitle` (may be null: "output.xml") names the attachment, whose type is
// application/xml.
// `flags` must be 0.
// Returns 0; 6 a bad argument, a receiver that is not allowed, an address, subject or title
// holding a CR or LF (a header could be injected), or a bad ORVANE_SMTP_TLS value; 7 no memory;
// 8 the relay could not be reached or refused the mail.
long Mail_Send(int flags, const char* server, const char* receiver, const char* sender,
               const char* subject, const char* message, const char* attachmentTitle,
               const char* data, unsigned length);

#endif
