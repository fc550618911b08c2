// kshxsltlib: the entry points of the XSLT engine library (liborvane_xslt.so), which the module
// loads with dlopen on the first transform (requests/kshxslt). Plain C names, so that the
// loader finds them with dlsym.
#ifndef ORVANE_REQUESTS_XSLT_KSHXSLTLIB_H
#define ORVANE_REQUESTS_XSLT_KSHXSLTLIB_H

#include <stddef.h>

extern "C" {

// Sets up libxslt once per process: parser, security preferences, the document loader and the
// routing of engine messages to the trace. Safe from any thread. Returns 0.
int OrvaneXslt_Init();

// Transforms `length` bytes of XML `text` with `stylesheet`, a name inside `directory`.
// Results and statuses as WSQL_XSLT::transformObject (kshxslt.h) describes them: on 0,
// *result is a new NUL-terminated buffer released with free. Safe from several threads.
int OrvaneXslt_Transform(const char* directory, const char* text, size_t length,
                         const char* stylesheet, char** result, unsigned int* resultLength);

typedef int (*OrvaneXslt_InitFn)();
typedef int (*OrvaneXslt_TransformFn)(const char*, const char*, size_t, const char*, char**,
                                      unsigned int*);
}

#endif
