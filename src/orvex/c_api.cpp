// The exported functions of orvex.h. Nothing else lives in this file, so that a program linking
// a stand-in for these functions ahead of this library never pulls it in.
//
// No exception may unwind into the host: a start turns one into its failure path, and any other
// function that faults stops the process (`guarded`).
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "orvex/callbacks.hpp"
#include "orvex/input_glue.hpp"
#include "orvex/log.hpp"
#include "orvex/orvex.h"
#include "orvex/session.hpp"
#include "orvex/session_config.hpp"

namespace {

// The noexcept does the work: an exception leaving the body reaches std::terminate instead of the
// host's frames. The deduced return type lets one wrapper serve bodies with and without a result.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  return body();
}

}  // namespace

extern "C" {

OrvexSession* orvex_session_start(const char* config_json, const char* password, char** error_out,
                                  OrvexCallbacks callbacks) {
  // The arguments go on unchecked, null pointers included, so start_session has to deal with them;
  // only an exception that it lets out reaches the wrapper.
  return guarded(
      [&] { return orvex::start_session(config_json, password, error_out, callbacks, orvex::default_seams()); });
}

void orvex_session_resize(OrvexSession* session, uint16_t width, uint16_t height, uint32_t scale_percent) {
  guarded([&] {
    if (session != nullptr) session->resize(width, height, scale_percent);
  });
}

void orvex_session_key_mac(OrvexSession* session, uint16_t mac_key_code, bool down) {
  guarded([&] {
    if (session == nullptr) return;
    // The operation is optional: a key code that maps to none is dropped without a log line or an
    // error to the host. Buttons and wheel steps below work the same way.
    if (auto op = orvex::key_operation(mac_key_code, down)) session->send(*op);
  });
}

void orvex_session_mouse_button(OrvexSession* session, int32_t button, bool down) {
  guarded([&] {
    if (session == nullptr) return;
    if (auto op = orvex::button_operation(button, down)) session->send(*op);
  });
}

void orvex_session_mouse_move(OrvexSession* session, uint16_t x, uint16_t y) {
  guarded([&] {
    if (session != nullptr) session->send(orvex::move_operation(x, y));
  });
}

void orvex_session_wheel(OrvexSession* session, bool vertical, int16_t units) {
  guarded([&] {
    if (session == nullptr) return;
    if (auto op = orvex::wheel_operation(vertical, units)) session->send(*op);
  });
}

void orvex_session_release_all(OrvexSession* session) {
  guarded([&] {
    if (session != nullptr) session->release_all();
  });
}

void orvex_session_locks(OrvexSession* session, uint32_t locks) {
  guarded([&] {
    if (session != nullptr) session->locks(locks);
  });
}

void orvex_session_ctrl_alt_del(OrvexSession* session) {
  guarded([&] {
    // The whole key sequence goes to a single send call rather than one call per key.
    if (session != nullptr) session->send(orvex::ctrl_alt_del_operations());
  });
}

void orvex_session_clipboard_set(OrvexSession* session, const char* utf8_text) {
  guarded([&] {
    if (session == nullptr || utf8_text == nullptr) return;
    // A session can run without a clipboard; the text is then dropped, and the host learns of it
    // only through the debug log.
    if (!session->clipboard) {
      orvex::core_log().debug("clipboard is not available");
      return;
    }
    session->clipboard->replace_local(orvex::utf8_lossy(utf8_text));
  });
}

void orvex_session_clipboard_set_files(OrvexSession* session, const char* paths_json) {
  guarded([&] {
    if (session == nullptr || paths_json == nullptr) return;
    // With exceptions switched off, malformed JSON yields a discarded value, which is not an array
    // and so ends in the return below. A throwing parse would stop the whole process through
    // `guarded`.
    const auto parsed = nlohmann::json::parse(orvex::utf8_lossy(paths_json), nullptr, false);
    if (!parsed.is_array()) return;
    std::vector<std::string> paths;
    for (const auto& path : parsed) {
      // One entry of another type rejects the whole list, so ["/a", 3] changes nothing, while an
      // empty array goes through as an empty list.
      if (!path.is_string()) return;
      paths.push_back(path.get<std::string>());
    }
    if (!session->clipboard) {
      orvex::core_log().debug("clipboard is not available");
      return;
    }
    session->clipboard->set_local_files(std::move(paths));
  });
}

char* orvex_session_volumes(OrvexSession* session) {
  return guarded([&]() -> char* {
    // Null means no session or no volume support; support with nothing to list gives "[]" instead.
    if (session == nullptr || !session->volumes) return nullptr;
    auto list = nlohmann::json::array();
    for (const auto& volume : session->volumes->list()) {
      // One volume comes out as [{"name":"STICK","path":"/media/stick","shared":true}].
      list.push_back({{"name", volume.name}, {"path", volume.path}, {"shared", volume.shared}});
    }
    // Volume names and paths may hold bytes that are not UTF-8. The replace handler substitutes
    // them; the default one would throw, and `guarded` would then end the process.
    return orvex::c_string_copy(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

// Returns true only when the change was accepted. A null argument, missing volume support and a
// refusal all look the same to the host; the log tells the last two apart.
bool orvex_session_share_volume(OrvexSession* session, const char* path, bool share) {
  return guarded([&] {
    if (session == nullptr || path == nullptr) return false;
    if (!session->volumes) {
      orvex::core_log().debug("drive sharing is not available");
      return false;
    }
    const std::string clean = orvex::utf8_lossy(path);
    auto changed = session->volumes->set_shared(clean, share);
    if (!changed) {
      // The path names the user's volume: debug only.
      orvex::core_log().warn("Flash drive change refused error={}", changed.error());
      orvex::core_log().debug("Flash drive change refused path={}", clean);
    }
    return changed.has_value();
  });
}

void orvex_session_share_on_insert(OrvexSession* session, bool enabled) {
  guarded([&] {
    if (session != nullptr && session->volumes) session->volumes->set_share_on_insert(enabled);
  });
}

void orvex_session_disconnect(OrvexSession* session) {
  guarded([&] {
    // Only asks for the end: the session object stays valid, and the host must still pass it to
    // orvex_session_free.
    if (session != nullptr) session->sender.request_graceful_close();
  });
}

void orvex_session_free(OrvexSession* session) {
  guarded([&] {
    if (session == nullptr) return;
    // The sender is reached through the session, so the request has to come before the delete. The
    // handle is invalid once this function returns.
    session->sender.request_close();
    delete session;
  });
}

// Strings handed to the host must therefore come from malloc; null is allowed and does nothing.
void orvex_string_free(char* text) { std::free(text); }

}  // extern "C"
