// kshxslt: the XSLT hook of the meta requests, with libxslt behind it. Style sheets come only
// from the file directory (WSQL_FileDirectory), and a transform may read files of that
// directory only: no network, no file writing, no external entities.
#ifndef ORVANE_REQUESTS_KSHXSLT_H
#define ORVANE_REQUESTS_KSHXSLT_H

class WSQL_XSLT {
 public:
  virtual ~WSQL_XSLT() = default;

  // Loads and sets up the engine once per process (liborvane_xslt.so beside the module: its
  // parser, security preferences, document loader and where engine messages go). Safe from
  // any thread; later calls do nothing. Returns 0, also when there is no engine library.
  static int initOnce();

  // Transforms `length` bytes of the XML `text` with the style sheet `stylesheet`, a name
  // relative to the file directory (sub-folders allowed; absolute names, ".." steps and
  // symbolic links that lead out of the directory are refused).
  // On 0, *result is a new NUL-terminated buffer with the serialised result (as the sheet's
  // xsl:output says), released by the caller with free, and *resultLength its length without
  // the NUL. On any other status *result is null and *resultLength 0.
  // Returns 0; 5 no file directory is set, or the sheet cannot be found or read; 6 a bad
  // argument, a refused sheet name, a sheet or input that is not well-formed XML or declares
  // entities, or a sheet that is not a valid style sheet; 7 no memory; 8 the transform failed
  // or tried what is refused (writing a file, reading outside the directory or the network);
  // 10 the engine library could not be loaded.
  // Safe from several threads at once (each call parses its own sheet and documents).
  static int transformObject(char* text, int length, char* stylesheet, char** result,
                             unsigned int* resultLength);
};

#endif
