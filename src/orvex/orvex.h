/* The C interface of the orvex core: one protocol session per handle, driven by the host through
 * the functions below and reporting back through the callbacks of OrvexCallbacks.
 *
 * Every function accepts a NULL handle and NULL strings and then does nothing (or returns NULL or
 * false). Strings the core hands out are released with orvex_string_free. Text given to callbacks
 * is NUL-terminated UTF-8 owned by the core and valid only during the call. on_closed comes exactly
 * once per orvex_session_start, also when the start fails (then on the caller's thread, before
 * the start returns). */
#ifndef ORVEX_ORVEX_H
#define ORVEX_ORVEX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvexSession OrvexSession;

/* Pointer kinds passed to on_pointer. */
#define ORVEX_POINTER_DEFAULT 0
#define ORVEX_POINTER_HIDDEN 1
#define ORVEX_POINTER_BITMAP 2

/* Event codes passed to on_event. */
#define ORVEX_EVENT_CONNECTED 1
#define ORVEX_EVENT_LOGON 2
#define ORVEX_EVENT_SESSION_ENDED 3
#define ORVEX_EVENT_SESSION_FAILED 4
#define ORVEX_EVENT_CLIPBOARD_TEXT 5 /* UTF-8; each CR LF of the server's text arrives as LF */
#define ORVEX_EVENT_CLIPBOARD_FILES 6
#define ORVEX_EVENT_CLIPBOARD_PROGRESS 7

/* Lock key flags of orvex_session_locks. */
#define ORVEX_LOCK_SCROLL 0x1
#define ORVEX_LOCK_NUM 0x2
#define ORVEX_LOCK_CAPS 0x4
#define ORVEX_LOCK_KANA 0x8

/* Passed by value to orvex_session_start; the field order is part of the interface.
 * Pixels of on_frame and on_region: one 32-bit word 0x00RRGGBB per pixel (bytes blue, green, red,
 * fourth), rows top to bottom without padding; on_region sets the fourth byte to 0xFF. on_pointer
 * of ORVEX_POINTER_BITMAP gives width x height pixels of bytes red, green, blue, alpha. All memory
 * passed to a callback is valid only during the call. Only context and on_region may be NULL. */
typedef struct OrvexCallbacks {
  void *context;
  void (*on_frame)(void *context, const uint32_t *pixels, uint16_t width, uint16_t height);
  void (*on_pointer)(void *context, int32_t kind, const uint8_t *rgba, uint16_t width, uint16_t height,
                     uint16_t hotspot_x, uint16_t hotspot_y);
  void (*on_event)(void *context, int32_t code, const char *text);
  void (*on_closed)(void *context);
  void (*on_region)(void *context, const uint32_t *pixels, uint16_t x, uint16_t y, uint16_t width,
                    uint16_t height, uint16_t desktop_width, uint16_t desktop_height);
} OrvexCallbacks;

/* Starts a session from the JSON configuration and the password. NULL on failure: *error_out (when
 * error_out is not NULL) then holds a message to release with orvex_string_free, and on_closed has
 * already been called on this thread. */
OrvexSession *orvex_session_start(const char *config_json, const char *password, char **error_out,
                                  OrvexCallbacks callbacks);
void orvex_session_resize(OrvexSession *session, uint16_t width, uint16_t height, uint32_t scale_percent);
void orvex_session_key_mac(OrvexSession *session, uint16_t mac_key_code, bool down);
/* Button 0 left, 1 right, 2 middle, 3 and 4 the extra buttons; other values are ignored. */
void orvex_session_mouse_button(OrvexSession *session, int32_t button, bool down);
void orvex_session_mouse_move(OrvexSession *session, uint16_t x, uint16_t y);
void orvex_session_wheel(OrvexSession *session, bool vertical, int16_t units);
void orvex_session_release_all(OrvexSession *session);
/* The user's lock keys (ORVEX_LOCK_* flags; other bits are ignored). The server's are set to them
 * now, or once the session is active, and again after each reactivation, which resets them. A host
 * that never calls this leaves the server's lock keys to the key presses it sends. */
void orvex_session_locks(OrvexSession *session, uint32_t locks);
void orvex_session_ctrl_alt_del(OrvexSession *session);
void orvex_session_clipboard_set(OrvexSession *session, const char *utf8_text);
void orvex_session_clipboard_set_files(OrvexSession *session, const char *paths_json);
/* JSON array of {"name","path","shared"}; NULL without volume control. Release with orvex_string_free. */
char *orvex_session_volumes(OrvexSession *session);
bool orvex_session_share_volume(OrvexSession *session, const char *path, bool share);
void orvex_session_share_on_insert(OrvexSession *session, bool enabled);
/* Graceful close: the session ends by itself, normally with event 3 and then on_closed. */
void orvex_session_disconnect(OrvexSession *session);
/* Immediate close; destroys the handle without waiting. Callbacks may follow until on_closed. */
void orvex_session_free(OrvexSession *session);
void orvex_string_free(char *text);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_ORVEX_H */
