// Recovery frames: opening and closing; the guarded run itself is the template in the header.
#include "platform/recovery/recovery.h"

int Recovery_Push(Recovery_Frame* frame, const char* where) {
  frame->where = where;
  frame->faulted = false;
  frame->fault[0] = '\0';
  return 0;
}

int Recovery_Drop(Recovery_Frame* frame) {
  frame->where = nullptr;
  return 0;
}
