/* A small host of the orvex core written against orvex.h alone, for the integration tests.
 *
 * Usage: orvex-test-host [OPTION...]
 * The arguments are the session's options as a host hands them over ("args" of the session
 * configuration); the password comes from RDP_PASSWORD and never from the command line. Optional
 * environment: ORVEX_TEST_LOG_FILE (the log file), ORVEX_TEST_POINTS ("x,y;x,y", pixels printed
 * for each frame). It prints one line per callback, ends the session gracefully on SIGINT or
 * SIGTERM, and exits 0 once on_closed has come (2 when the start failed). */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvex/orvex.h"

/* Runs one session from start to close and reports its callbacks on stdout. main builds the JSON
   configuration and reads the sample points before the session starts, then polls two atomic
   flags: one set by the signal handler, one by the closing callback. A signal only asks for a
   disconnect; the loop ends when the closing callback has run, whether or not a signal came. The
   callbacks share stdout under one mutex and otherwise only read the points, so these must not
   change after the start. */
enum { MAX_POINTS = 16 };

static atomic_int g_signalled;
static atomic_int g_closed;
static pthread_mutex_t g_print = PTHREAD_MUTEX_INITIALIZER;
static unsigned g_points[MAX_POINTS][2];
static int g_point_count;

/* Only sets a flag, since printing, locking a mutex or ending a session is not async-signal-safe;
   main's loop does the work at its next pass. */
static void on_signal(int sig) {
  (void)sig;
  atomic_store(&g_signalled, 1);
}

static void on_frame(void* context, const uint32_t* pixels, uint16_t width, uint16_t height) {
  (void)context;
  /* A frame line is built by several printf calls, so the lock is held until the newline to keep
     other callbacks' output out of it. */
  pthread_mutex_lock(&g_print);
  printf("frame %u %u", (unsigned)width, (unsigned)height);
  for (int i = 0; i < g_point_count; ++i) {
    const unsigned x = g_points[i][0], y = g_points[i][1];
    /* Points outside this frame are skipped, as its size may differ from the last one. Rows are
       taken as packed: at width 1024, point 5,2 reads index 2 * 1024 + 5 = 2053. */
    if (x < width && y < height) printf(" %u,%u=%06x", x, y, (unsigned)(pixels[(size_t)y * width + x] & 0xFFFFFFu));
  }
  printf("\n");
  /* Stdout to a pipe is block-buffered; without the flush a waiting reader would not see the line
     yet. */
  fflush(stdout);
  pthread_mutex_unlock(&g_print);
}

static void on_region(void* context, const uint32_t* pixels, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                      uint16_t desktop_width, uint16_t desktop_height) {
  (void)context;
  (void)pixels;
  pthread_mutex_lock(&g_print);
  printf("region %u %u %u %u of %u %u\n", (unsigned)x, (unsigned)y, (unsigned)width, (unsigned)height,
         (unsigned)desktop_width, (unsigned)desktop_height);
  fflush(stdout);
  pthread_mutex_unlock(&g_print);
}

static void on_pointer(void* context, int32_t kind, const uint8_t* rgba, uint16_t width, uint16_t height,
                       uint16_t hotspot_x, uint16_t hotspot_y) {
  (void)context;
  (void)rgba;
  pthread_mutex_lock(&g_print);
  printf("pointer %d %u %u %u %u\n", (int)kind, (unsigned)width, (unsigned)height, (unsigned)hotspot_x,
         (unsigned)hotspot_y);
  fflush(stdout);
  pthread_mutex_unlock(&g_print);
}

static void on_event(void* context, int32_t code, const char* text) {
  (void)context;
  pthread_mutex_lock(&g_print);
  printf("event %d %s\n", (int)code, text);
  fflush(stdout);
  pthread_mutex_unlock(&g_print);
}

static void on_closed(void* context) {
  (void)context;
  pthread_mutex_lock(&g_print);
  printf("closed\n");
  fflush(stdout);
  pthread_mutex_unlock(&g_print);
  /* Set after the line is flushed, because main may free the session and exit as soon as it sees
     the flag. */
  atomic_store(&g_closed, 1);
}

/* Appends `text` as a JSON string. */
static int append_json_string(char** out, size_t* len, size_t* cap, const char* text) {
  for (size_t i = 0;; ++i) {
    if (*len + 8 > *cap) {
      size_t next = *cap * 2 + 64;
      char* grown = realloc(*out, next);
      if (grown == NULL) return -1;
      *out = grown;
      *cap = next;
    }
    if (i == 0) {
      (*out)[(*len)++] = '"';
    }
    const unsigned char c = (unsigned char)text[i];
    if (c == '\0') {
      (*out)[(*len)++] = '"';
      (*out)[*len] = '\0';
      return 0;
    }
    if (c == '"' || c == '\\') {
      (*out)[(*len)++] = '\\';
      (*out)[(*len)++] = (char)c;
    } else if (c < 0x20) {
      *len += (size_t)snprintf(*out + *len, 8, "\\u%04x", c);
    } else {
      (*out)[(*len)++] = (char)c;
    }
  }
}

static int append_raw(char** out, size_t* len, size_t* cap, const char* text) {
  const size_t n = strlen(text);
  /* The length leaves out the terminator, so the next append overwrites it. The first call adds 9
     characters to an empty buffer: 10 > 0, so 20 bytes are allocated. */
  if (*len + n + 1 > *cap) {
    size_t next = (*len + n + 1) * 2;
    char* grown = realloc(*out, next);
    if (grown == NULL) return -1;
    *out = grown;
    *cap = next;
  }
  memcpy(*out + *len, text, n + 1);
  *len += n;
  return 0;
}

static char* session_config(int argc, char** argv) {
  char* out = NULL;
  size_t len = 0, cap = 0;
  if (append_raw(&out, &len, &cap, "{\"args\":[") != 0) return NULL;
  for (int i = 1; i < argc; ++i) {
    if ((i > 1 && append_raw(&out, &len, &cap, ",") != 0) || append_json_string(&out, &len, &cap, argv[i]) != 0) {
      free(out);
      return NULL;
    }
  }
  if (append_raw(&out, &len, &cap, "]") != 0) return NULL;
  const char* log_file = getenv("ORVEX_TEST_LOG_FILE");
  if (log_file != NULL &&
      (append_raw(&out, &len, &cap, ",\"log_file\":") != 0 || append_json_string(&out, &len, &cap, log_file) != 0)) {
    free(out);
    return NULL;
  }
  if (append_raw(&out, &len, &cap, "}") != 0) return NULL;
  return out;
}

static void read_points(void) {
  const char* spec = getenv("ORVEX_TEST_POINTS");
  while (spec != NULL && *spec != '\0' && g_point_count < MAX_POINTS) {
    unsigned x, y;
    int used = 0;
    /* %n stores the characters consumed and is not counted in the result, so 2 means both numbers
       were read. For "10,20;30,40" used is 5, which leaves spec on the semicolon. Malformed text
       ends the parsing and keeps the points already read. */
    if (sscanf(spec, "%u,%u%n", &x, &y, &used) != 2) break;
    g_points[g_point_count][0] = x;
    g_points[g_point_count][1] = y;
    ++g_point_count;
    spec += used;
    if (*spec == ';') ++spec;
  }
}

static void pause_briefly(void) {
  const struct timespec step = {0, 10 * 1000 * 1000};
  /* A signal cuts the sleep short, which merely brings the next check forward. */
  nanosleep(&step, NULL);
}

int main(int argc, char** argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  read_points();

  char* config = session_config(argc, argv);
  if (config == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  OrvexCallbacks callbacks = {NULL, on_frame, on_pointer, on_event, on_closed, on_region};
  char* error = NULL;
  OrvexSession* session = orvex_session_start(config, getenv("RDP_PASSWORD"), &error, callbacks);
  free(config);
  if (session == NULL) {
    fprintf(stderr, "start failed: %s\n", error != NULL ? error : "");
    orvex_string_free(error);
    return 2;
  }

  int asked = 0;
  while (!atomic_load(&g_closed)) {
    /* Disconnect is requested once, however many signals arrive; the loop then keeps waiting for
       the close. */
    if (!asked && atomic_load(&g_signalled)) {
      orvex_session_disconnect(session);
      asked = 1;
    }
    pause_briefly();
  }
  orvex_session_free(session);
  return 0;
}
