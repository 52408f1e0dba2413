/*
 * Implements the C session functions for tests: input calls are logged as text, answers come from
 * the script, and the helpers in orvex::fake fire the host's callbacks. A start stores its strings
 * and callbacks in one shared state, which the helpers then use until the session is marked
 * closed. One mutex guards that state and is released before a callback runs, because a callback
 * may call functions here that take it again.
 */
#include "app/testing/fake_core.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

// Each session keeps its own callbacks, so orvex_session_free can still end one whose place in the
// shared state a later start has taken.
struct OrvexSession {
  OrvexCallbacks callbacks{};
};

namespace orvex::fake {
namespace {

struct State {
  std::mutex lock;
  std::vector<std::string> calls;
  Script script;
  // Stays set after the close, so lastStart() still answers; whether a session is live depends on
  // `closed` as well.
  std::optional<Started> started;
  bool closed = true;
};

State& state() {
  static State s;
  return s;
}

// Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it.
void record(std::string call) {
  std::lock_guard guard(state().lock);
  state().calls.push_back(std::move(call));
}

// Allocated with malloc because orvex_string_free releases it with free; the extra byte is the
// terminator.
char* copyString(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Runs `fire` with the live session's callbacks on a thread of its own; nothing after the close.
void onCoreThread(const std::function<void(const OrvexCallbacks&)>& fire) {
  OrvexCallbacks callbacks{};
  {
    std::lock_guard guard(state().lock);
    if (!state().started || state().closed) return;
    callbacks = state().started->callbacks;
  }
  // The join makes each helper synchronous: buffers passed by reference outlive the callback, and
  // its effects are done when the helper returns. A callback that waits for the calling thread
  // would deadlock.
  std::thread([&] { fire(callbacks); }).join();
}

}  // namespace

std::vector<std::string> calls() {
  std::lock_guard guard(state().lock);
  return state().calls;
}
void clearCalls() {
  std::lock_guard guard(state().lock);
  state().calls.clear();
}
// The refusal and its message are read at the next start; the other fields are read at the call
// they govern, so they can be changed during a session.
void setScript(Script script) {
  std::lock_guard guard(state().lock);
  state().script = std::move(script);
}
std::optional<Started> lastStart() {
  std::lock_guard guard(state().lock);
  return state().started;
}
bool sessionLive() {
  std::lock_guard guard(state().lock);
  return state().started && !state().closed;
}

void frame(const std::vector<uint32_t>& pixels, uint16_t width, uint16_t height) {
  // The pixel pointer belongs to the test's vector, so a host that keeps the image must copy it
  // within the callback.
  onCoreThread([&](const OrvexCallbacks& c) { c.on_frame(c.context, pixels.data(), width, height); });
}
void region(const std::vector<uint32_t>& pixels, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
            uint16_t desktop_width, uint16_t desktop_height) {
  onCoreThread([&](const OrvexCallbacks& c) {
    c.on_region(c.context, pixels.data(), x, y, width, height, desktop_width, desktop_height);
  });
}
void pointer(int32_t kind, const std::vector<uint8_t>& rgba, uint16_t width, uint16_t height, uint16_t hx,
             uint16_t hy) {
  onCoreThread([&](const OrvexCallbacks& c) {
    // An empty vector becomes an explicit null, since data() of an empty vector need not be null.
    c.on_pointer(c.context, kind, rgba.empty() ? nullptr : rgba.data(), width, height, hx, hy);
  });
}
void event(int32_t code, const std::string& text) {
  onCoreThread([&](const OrvexCallbacks& c) { c.on_event(c.context, code, text.c_str()); });
}
void close() {
  onCoreThread([](const OrvexCallbacks& c) {
    {
      std::lock_guard guard(state().lock);
      // Set before on_closed runs, so a host that reacts by asking sessionLive() gets false. A
      // second close() finds the flag set and fires nothing.
      state().closed = true;
    }
    c.on_closed(c.context);
  });
}

}  // namespace orvex::fake

using orvex::fake::record;
using orvex::fake::state;

extern "C" {

OrvexSession* orvex_session_start(const char* config_json, const char* password, char** error_out,
                                  OrvexCallbacks callbacks) {
  record("start");
  orvex::fake::Script script;
  {
    std::lock_guard guard(state().lock);
    script = state().script;
    // Stored for a refused start too, so a test can inspect what was passed; null strings become
    // empty ones. A later start replaces this record, and the helpers then reach only the newer
    // session.
    state().started = orvex::fake::Started{config_json ? config_json : "", password ? password : "", callbacks};
    state().closed = script.refuse;
  }
  if (script.refuse) {
    // The message is in place before on_closed runs. Without a scripted message, *error_out is
    // left untouched.
    if (error_out != nullptr && script.error) *error_out = orvex::fake::copyString(*script.error);
    callbacks.on_closed(callbacks.context);  // on the caller's thread, before returning
    return nullptr;
  }
  return new OrvexSession{callbacks};
}

void orvex_session_resize(OrvexSession* s, uint16_t width, uint16_t height, uint32_t scale) {
  if (s) record("resize " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(scale));
}
void orvex_session_key_mac(OrvexSession* s, uint16_t code, bool down) {
  if (s) record("key " + std::to_string(code) + (down ? " down" : " up"));
}
void orvex_session_mouse_button(OrvexSession* s, int32_t button, bool down) {
  if (s) record("button " + std::to_string(button) + (down ? " down" : " up"));
}
void orvex_session_mouse_move(OrvexSession* s, uint16_t x, uint16_t y) {
  if (s) record("move " + std::to_string(x) + " " + std::to_string(y));
}
// Logs the axis and the signed amount: vertical with -120 becomes "wheel v -120".
void orvex_session_wheel(OrvexSession* s, bool vertical, int16_t units) {
  if (s) record(std::string("wheel ") + (vertical ? "v " : "h ") + std::to_string(units));
}
void orvex_session_release_all(OrvexSession* s) {
  if (s) record("release_all");
}
void orvex_session_locks(OrvexSession* s, uint32_t locks) {
  if (s) record("locks " + std::to_string(locks));
}
void orvex_session_ctrl_alt_del(OrvexSession* s) {
  if (s) record("ctrl_alt_del");
}
void orvex_session_clipboard_set(OrvexSession* s, const char* text) {
  if (s && text) record(std::string("clipboard ") + text);
}
void orvex_session_clipboard_set_files(OrvexSession* s, const char* json) {
  if (s && json) record(std::string("clipboard_files ") + json);
}
// Leaves no entry in the call log. The caller owns the returned copy.
char* orvex_session_volumes(OrvexSession* s) {
  if (!s) return nullptr;
  std::lock_guard guard(state().lock);
  return state().script.volumes ? orvex::fake::copyString(*state().script.volumes) : nullptr;
}
bool orvex_session_share_volume(OrvexSession* s, const char* path, bool share) {
  if (!s || !path) return false;
  // Logged whatever the script answers, and before the lock below, which record() needs for
  // itself.
  record(std::string("share ") + path + (share ? " on" : " off"));
  std::lock_guard guard(state().lock);
  return state().script.shareAccepted;
}
void orvex_session_share_on_insert(OrvexSession* s, bool enabled) {
  if (s) record(std::string("share_on_insert ") + (enabled ? "on" : "off"));
}
void orvex_session_disconnect(OrvexSession* s) {
  if (!s) return;
  record("disconnect");
  bool end = false;
  {
    std::lock_guard guard(state().lock);
    // Copied out so that the lock is free when event() and close() take it. The session object
    // itself lives on until orvex_session_free.
    end = state().script.endOnDisconnect;
  }
  if (end) {
    orvex::fake::event(ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect");
    orvex::fake::close();
  }
}
void orvex_session_free(OrvexSession* s) {
  if (!s) return;
  record("free");
  // Copied before the delete, since the end of the session is reported after the object is gone.
  const OrvexCallbacks callbacks = s->callbacks;
  delete s;
  bool latest = false;
  {
    std::lock_guard guard(state().lock);
    // Here the test ends the session later with close(), which works from the callbacks in the
    // shared state and not from the deleted object.
    if (!state().script.endOnFree) return;
    // Sessions are told apart by their context pointer alone, so two sessions in one test need
    // different contexts.
    latest = state().started && state().started->callbacks.context == callbacks.context;
  }
  if (!latest) {
    // An earlier session of several: end it on a thread of its own.
    std::thread([callbacks] {
      // Called directly and not through event() and close(), which would end the newer session in
      // the shared state.
      callbacks.on_event(callbacks.context, ORVEX_EVENT_SESSION_ENDED, "");
      callbacks.on_closed(callbacks.context);
    }).join();
    return;
  }
  // The immediate close: the end still reaches the host, then on_closed.
  orvex::fake::event(ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect");
  // If a disconnect has already ended the session, the closed flag stops both calls, and on_closed
  // is not fired twice.
  orvex::fake::close();
}
void orvex_string_free(char* text) { std::free(text); }

}  // extern "C"
