/* Compiled as C11: the C interface header must stay plain C. */
#include "orvex/orvex.h"

static void closed(void *context) { (void)context; }

OrvexCallbacks orvex_header_check_callbacks(void) {
  OrvexCallbacks callbacks = {0};
  callbacks.on_closed = closed;
  return callbacks;
}
