/*
 * Runs one remote session on top of the core's C interface. start turns a launch into a JSON
 * configuration, hands the core its callbacks and keeps the handle. The core then calls the static
 * callbacks, which go through a shared CallbackBox: pixels are copied into the renderer at once,
 * while redraws, pointer shapes and events are queued to the GUI thread and reach the delegate
 * there. Connection events also start and stop a timer that offers local clipboard changes to the
 * remote side; lastChangeCount_ keeps content that came from there from being sent back.
 */
#include "app/shared/rdp_session.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "app/shared/pasteboard.hpp"

namespace orvex::app {

namespace {

// Runs `work` on the GUI thread's event loop.
template <typename F>
void onMain(F&& work) {
  // The work is queued even when the caller is already on the GUI thread, so it runs after the
  // current handler returns. Without an application object it is dropped.
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::forward<F>(work), Qt::QueuedConnection);
  }
}

// The context is a heap-allocated shared_ptr, not the box itself; start creates it and
// closedCallback deletes it.
std::shared_ptr<RDPSession::CallbackBox>* boxOf(void* context) {
  return static_cast<std::shared_ptr<RDPSession::CallbackBox>*>(context);
}

// A JSON number as a 64-bit integer, fractions cut toward zero; `fallback` for anything else.
int64_t wholeNumber(const QJsonValue& value, int64_t fallback) {
  if (!value.isDouble()) return fallback;
  constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  // toInteger gives back kUnset for a number with a fraction, which then takes the double path:
  // 12.7 becomes 12. Whole numbers stay exact, which a double could not promise above 2^53.
  if (const int64_t exact = value.toInteger(kUnset); exact != kUnset) return exact;
  const double number = value.toDouble();
  if (std::isnan(number)) return fallback;
  // A double beyond the 64-bit range has no defined conversion, so it is clamped a little inside
  // the limit of about 9.22e18.
  return static_cast<int64_t>(std::clamp(number, -9.2e18, 9.2e18));
}

// Checks the range first, because converting a double that does not fit in uint16_t is undefined:
// -3.5 gives 0, 1919.8 gives 1919, 70000 gives 65535.
uint16_t toDesktopCoordinate(double value) {
  if (!(value > 0)) return 0;  // negatives and NaN
  if (value >= 65535) return 65535;
  return static_cast<uint16_t>(std::trunc(value));
}

}  // namespace

// Leaves out the password and the ticket, because start writes this text to the log. A new field
// that holds a secret must stay out as well.
QDebug operator<<(QDebug debug, const RDPLaunch& launch) {
  QDebugStateSaver saver(debug);
  debug.nospace() << "RDPLaunch(target=" << launch.target << ", user=" << launch.user
                  << ", domain=" << launch.domain.value_or(QString()) << ", size=" << launch.width << "x"
                  << launch.height << ", scale=" << launch.scale << ", gateway=" << launch.gatewayURL
                  << ", clipboard=" << launch.clipboard << ", monitors=" << launch.monitors.value_or(QString())
                  << ", viaGateway=" << launch.viaGateway << ")";
  return debug;
}

// The core holds its own reference to the box, so the box and the renderer can outlive the
// session. Queued work therefore checks owner on the GUI thread before it touches the session.
RDPSession::CallbackBox::CallbackBox(RDPSession* owner_, std::shared_ptr<DesktopRenderer> renderer_)
    : owner(owner_), renderer(std::move(renderer_)) {}

// box_ is built from renderer_, so renderer_ has to be declared before box_ in the class: members
// are initialised in declaration order.
RDPSession::RDPSession(RDPSessionDelegate* delegate)
    : delegate_(delegate),
      renderer_(std::make_shared<DesktopRenderer>()),
      box_(std::make_shared<CallbackBox>(this, renderer_)) {}

RDPSession::~RDPSession() {
  stopClipboardSync();
  orvex_session_free(handle_);
}

// The gateway ticket travels inside these arguments, and so inside the JSON that configuration
// builds; the password does not, as start passes it to the core separately.
QStringList RDPSession::arguments(const RDPLaunch& launch) {
  QStringList args{launch.target + QStringLiteral(":3389"),
                   QStringLiteral("-u"),
                   launch.user,
                   QStringLiteral("--desktop-width"),
                   QString::number(launch.width),
                   QStringLiteral("--desktop-height"),
                   QString::number(launch.height),
                   QStringLiteral("--scale-desktop"),
                   QString::number(launch.scale),
                   QStringLiteral("--rdstillway-url"),
                   launch.gatewayURL,
                   QStringLiteral("--rdstillway-token"),
                   launch.ticket};
  if (launch.domain && !launch.domain->isEmpty()) args << QStringLiteral("-d") << *launch.domain;
  if (launch.viaGateway) args << QStringLiteral("--no-credssp");
  if (!launch.clipboard) args << QStringLiteral("--clipboard-type") << QStringLiteral("disable");
  if (launch.monitors) args << QStringLiteral("--monitors") << *launch.monitors;
  return args;
}

QByteArray RDPSession::configuration(const RDPLaunch& launch) {
  QJsonObject config{{QStringLiteral("args"), QJsonArray::fromStringList(arguments(launch))},
                     {QStringLiteral("log_filter"), QStringLiteral("info,tessel_client=info,orvex_core=info")},
                     {QStringLiteral("desktop_updates"), true},
                     {QStringLiteral("clipboard_files"), true}};
  if (launch.drives && !launch.drives->isEmpty()) config.insert(QStringLiteral("drives"), *launch.drives);
  if (launch.logFile) config.insert(QStringLiteral("log_file"), *launch.logFile);
  return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

std::expected<void, BrokerError> RDPSession::start(const RDPLaunch& launch) {
  if (started_) return std::unexpected(BrokerError{QStringLiteral("Сессия уже запущена"), std::nullopt});
  // Set before the attempt and left set when it fails, so one object serves a single start; a
  // retry needs a new RDPSession.
  started_ = true;
  const QByteArray config = configuration(launch);
  QByteArray password = launch.password.toUtf8();
  qInfo().noquote() << "Starting session" << launch;

  OrvexCallbacks callbacks{};
  // The core's own reference to the box; closedCallback gives it back.
  callbacks.context = new std::shared_ptr<CallbackBox>(box_);
  callbacks.on_frame = &RDPSession::frameCallback;
  callbacks.on_pointer = &RDPSession::pointerCallback;
  callbacks.on_event = &RDPSession::eventCallback;
  callbacks.on_closed = &RDPSession::closedCallback;
  callbacks.on_region = &RDPSession::regionCallback;

  char* error = nullptr;
  handle_ = orvex_session_start(config.constData(), password.constData(), &error, callbacks);
  std::memset(password.data(), 0, static_cast<size_t>(password.size()));
  if (handle_ != nullptr) {
    // A connected event raised while the core is still starting is only queued. When start is
    // called on the GUI thread, handle_ and this flag are therefore in place before handleEvent
    // calls startClipboardSync, which would do nothing with the flag unset.
    clipboardEnabled_ = launch.clipboard;
    return {};
  }
  // The message is converted into a QString before orvex_string_free releases the core's text.
  const QString message = error != nullptr ? QString::fromUtf8(error) : QStringLiteral("неизвестная ошибка");
  orvex_string_free(error);
  return std::unexpected(BrokerError{QStringLiteral("Сессия не запустилась: ") + message, std::nullopt});
}

void RDPSession::mouseMove(QPointF point) {
  orvex_session_mouse_move(handle_, toDesktopCoordinate(point.x()), toDesktopCoordinate(point.y()));
}

// Absent means no usable answer, while an empty list means the core reported no volumes. One entry
// with a missing or mistyped field voids the whole list, so a caller does not take a partial one
// for complete.
std::optional<QList<RDPSession::Volume>> RDPSession::volumes() {
  char* text = orvex_session_volumes(handle_);
  if (text == nullptr) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text));
  orvex_string_free(text);
  if (!doc.isArray()) return std::nullopt;
  QList<Volume> list;
  for (const QJsonValue& value : doc.array()) {
    const QJsonObject object = value.toObject();
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue path = object.value(QStringLiteral("path"));
    const QJsonValue shared = object.value(QStringLiteral("shared"));
    if (!value.isObject() || !name.isString() || !path.isString() || !shared.isBool()) return std::nullopt;
    list.append(Volume{name.toString(), path.toString(), shared.toBool()});
  }
  return list;
}

void RDPSession::disconnect() {
  // Stopped first, so that the timer offers no more clipboard content once the disconnect is
  // requested.
  stopClipboardSync();
  orvex_session_disconnect(handle_);
}

void RDPSession::CallbackBox::update(const uint32_t* pixels, int x, int y, int width, int height, int texture_width,
                                     int texture_height) {
  // The pixels are copied on the calling thread before the flag is looked at, so a redraw already
  // queued finds them in the renderer.
  renderer->update(pixels, x, y, width, height, texture_width, texture_height);
  {
    std::lock_guard guard(lock_);
    // At most one redraw waits at a time: three regions arriving before the GUI thread gets its
    // turn cause one redraw that shows all three.
    if (std::exchange(drawScheduled_, true)) return;  // the queued redraw will show these pixels
  }
  // The weak reference lets the box go while a redraw is still queued; the redraw then does
  // nothing.
  onMain([weak = weak_from_this()] {
    if (auto box = weak.lock()) box->redrawOnMain();
  });
}

void RDPSession::CallbackBox::redrawOnMain() {
  {
    // Cleared before drawing, so an update landing during the draw queues another redraw.
    std::lock_guard guard(lock_);
    drawScheduled_ = false;
  }
  RDPSession* session = owner.data();
  if (session == nullptr) return;
  // Set here and not in update, which runs on the core's threads, so that the session's field is
  // written on the GUI thread.
  session->desktopSize_ = QSizeF(renderer->textureSize());
  RDPSessionDelegate* delegate = session->delegate_.data();
  if (delegate == nullptr) return;
  for (SessionSurface* surface : delegate->surfaces()) {
    if (surface->hasSession()) surface->redraw();
  }
}

void RDPSession::CallbackBox::pointer(int32_t kind, const uint8_t* rgba, int width, int height, int hotspot_x,
                                      int hotspot_y) {
  // The system shape stays for an unknown kind, for a bitmap without pixels or size, and when the
  // copy fails, so the user keeps a visible pointer; only the hidden kind removes it.
  RDPPointer shape{RDPPointer::System{}};
  if (kind == ORVEX_POINTER_BITMAP) {
    if (rgba != nullptr && width > 0 && height > 0) {
      // This image merely wraps the core's buffer, with rows of width * 4 bytes and no padding: 32
      // pixels make 128 bytes.
      QImage image(rgba, width, height, width * 4, QImage::Format_RGBA8888_Premultiplied);
      QImage copy = image.copy();  // the core's memory is valid only during the call
      if (!copy.isNull()) shape.shape = RDPPointer::Bitmap{std::move(copy), QPoint(hotspot_x, hotspot_y)};
    }
  } else if (kind == ORVEX_POINTER_HIDDEN) {
    shape.shape = RDPPointer::Hidden{};
  }
  onMain([weak = weak_from_this(), shape = std::move(shape)] {
    auto box = weak.lock();
    if (!box) return;
    RDPSession* session = box->owner.data();
    if (session == nullptr) return;
    if (RDPSessionDelegate* delegate = session->delegate_.data()) delegate->sessionPointer(shape);
  });
}

void RDPSession::CallbackBox::event(int32_t code, QString text) {
  onMain([weak = weak_from_this(), code, text = std::move(text)] {
    auto box = weak.lock();
    if (!box) return;
    if (RDPSession* session = box->owner.data()) session->handleEvent(code, text);
  });
}

void RDPSession::handleEvent(int32_t code, const QString& text) {
  switch (code) {
    // The clipboard is offered only from here on, once there is a connected session to receive it.
    case ORVEX_EVENT_CONNECTED:
      startClipboardSync();
      break;
    case ORVEX_EVENT_SESSION_ENDED:
      stopClipboardSync();
      if (delegate_) {
        // The mark tells the model that the server gave a reason meant for the user.
        if (text.isEmpty() || text == QLatin1String("user initiated disconnect")) {
          delegate_->sessionEnded(std::nullopt);
        } else {
          delegate_->sessionEnded(QChar(0x0001) + text);
        }
      }
      break;
    case ORVEX_EVENT_SESSION_FAILED:
      stopClipboardSync();
      // Passed without the mark, so that describeSessionError looks the text up in its table.
      if (delegate_) delegate_->sessionEnded(text);
      break;
    case ORVEX_EVENT_CLIPBOARD_TEXT:
      remoteClipboard(text);
      break;
    case ORVEX_EVENT_CLIPBOARD_FILES:
      remoteFiles(text);
      break;
    case ORVEX_EVENT_CLIPBOARD_PROGRESS:
      remoteProgress(text);
      break;
    default:
      break;
  }
}

void RDPSession::startClipboardSync() {
  // A repeated connected event finds the timer in place and neither adds a second one nor offers
  // the clipboard again.
  if (!clipboardEnabled_ || clipboardTimer_) return;
  lastChangeCount_ = -1;  // whatever the clipboard holds now is offered to the remote side
  // Polled once directly, as the timer's first tick comes only after 500 ms.
  pollLocalClipboard();
  clipboardTimer_ = std::make_unique<QTimer>();
  clipboardTimer_->setInterval(500);
  connect(clipboardTimer_.get(), &QTimer::timeout, this, &RDPSession::pollLocalClipboard);
  clipboardTimer_->start();
}

void RDPSession::stopClipboardSync() { clipboardTimer_.reset(); }

void RDPSession::pollLocalClipboard() {
  Pasteboard* pasteboard = Pasteboard::general();
  if (pasteboard == nullptr || pasteboard->changeCount() == lastChangeCount_) return;
  // Recorded before the contents are read, so a change counted during the read still differs at
  // the next poll and is picked up.
  lastChangeCount_ = pasteboard->changeCount();
  // Copied files go as a file list even when the clipboard also holds their names as text.
  if (const auto paths = pasteboard->filePaths()) {
    const QByteArray list = QJsonDocument(QJsonArray::fromStringList(*paths)).toJson(QJsonDocument::Compact);
    orvex_session_clipboard_set_files(handle_, list.constData());
    return;
  }
  const QString text = pasteboard->string();
  // An emptied clipboard, or one with neither local files nor text, is not passed on; the remote
  // side keeps what it had.
  if (!text.isEmpty()) orvex_session_clipboard_set(handle_, text.toUtf8().constData());
}

void RDPSession::remoteClipboard(const QString& text) {
  Pasteboard* pasteboard = Pasteboard::general();
  if (!clipboardEnabled_ || pasteboard == nullptr) return;
  // Equal text is not written again, since setText would replace the other forms the local
  // clipboard may hold, such as formatted text.
  if (pasteboard->string() != text) pasteboard->setString(text);
  // Recorded also when the text was there already, so that the next poll never sends it back.
  lastChangeCount_ = pasteboard->changeCount();
}

void RDPSession::remoteFiles(const QString& json) {
  Pasteboard* pasteboard = Pasteboard::general();
  if (!clipboardEnabled_ || pasteboard == nullptr) return;
  const QJsonValue files = QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("files"));
  // Malformed JSON yields an empty object and ends here too, leaving the local clipboard as it
  // was.
  if (!files.isArray() || files.toArray().isEmpty()) return;
  QStringList paths;
  for (const QJsonValue& path : files.toArray()) {
    // The whole list is checked before the clipboard is touched, so one bad entry does not lead to
    // a partial paste.
    if (!path.isString()) return;
    paths.append(path.toString());
  }
  pasteboard->setFilePaths(paths);
  // Marks the change made here as seen; otherwise the next poll would read these files back and
  // offer them to the remote side.
  lastChangeCount_ = pasteboard->changeCount();
  // An empty subtitle clears the progress text that remoteProgress put there.
  if (delegate_) delegate_->sessionSubtitle(QString());
}

void RDPSession::remoteProgress(const QString& json) {
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject progress = doc.object();
  // An error takes precedence over any counts in the same object and ends the progress display.
  if (const QJsonValue error = progress.value(QStringLiteral("error")); error.isString()) {
    if (delegate_) {
      delegate_->sessionSubtitle(QString());
      delegate_->sessionClipboardError(error.toString());
    }
    return;
  }
  const int64_t done = wholeNumber(progress.value(QStringLiteral("done")), 0);
  // A missing, zero or negative total becomes 1, which keeps the division below defined.
  const int64_t total = std::max<int64_t>(wholeNumber(progress.value(QStringLiteral("total")), 1), 1);
  // Wide enough for done × 100 at any 64-bit count.
  __extension__ typedef __int128 Wide;
  // Multiplying first keeps the fraction that integer division would lose: 1999 of 3000 gives
  // 199900 / 3000 = 66, whereas dividing first would give 0.
  const auto percent = static_cast<int64_t>(static_cast<Wide>(done) * 100 / total);
  QString subtitle = QStringLiteral("Копирую файлы из Windows: ") + QString::number(percent) + QStringLiteral("% из ") +
                     QLocale().formattedDataSize(total, 1, QLocale::DataSizeSIFormat);
  const QJsonValue name = progress.value(QStringLiteral("name"));
  if (name.isString() && !name.toString().isEmpty()) subtitle += QStringLiteral(" · ") + name.toString();
  if (delegate_) delegate_->sessionSubtitle(subtitle);
}

// A full frame is a region at (0, 0) as large as the desktop, so both callbacks share one path.
// Being noexcept, they end the program on an escaping exception instead of letting it unwind into
// the core.
void RDPSession::frameCallback(void* context, const uint32_t* pixels, uint16_t width, uint16_t height) noexcept {
  if (context == nullptr || pixels == nullptr) return;
  (*boxOf(context))->update(pixels, 0, 0, width, height, width, height);
}

void RDPSession::regionCallback(void* context, const uint32_t* pixels, uint16_t x, uint16_t y, uint16_t width,
                                uint16_t height, uint16_t desktop_width, uint16_t desktop_height) noexcept {
  if (context == nullptr || pixels == nullptr) return;
  (*boxOf(context))->update(pixels, x, y, width, height, desktop_width, desktop_height);
}

void RDPSession::pointerCallback(void* context, int32_t kind, const uint8_t* rgba, uint16_t width, uint16_t height,
                                 uint16_t hotspot_x, uint16_t hotspot_y) noexcept {
  if (context == nullptr) return;
  (*boxOf(context))->pointer(kind, rgba, width, height, hotspot_x, hotspot_y);
}

// The text is copied into a QString here because the event is handled later, when the core's
// pointer may no longer be valid.
void RDPSession::eventCallback(void* context, int32_t code, const char* text) noexcept {
  if (context == nullptr) return;
  (*boxOf(context))->event(code, text != nullptr ? QString::fromUtf8(text) : QString());
}

// Drops only the core's reference; the box itself goes when the session has released box_ too. It
// has to be the last callback for its context, as the others dereference it.
void RDPSession::closedCallback(void* context) noexcept { delete boxOf(context); }

QString describeSessionError(const QString& text) {
  if (text.startsWith(QChar(0x0001))) return text.mid(1);
  static const std::pair<const char*, const char*> table[] = {
      {"STATUS_LOGON_FAILURE", "Windows не приняла учётные данные рабочего места."},
      {"0xc000006d", "Windows не приняла учётные данные рабочего места."},
      {"STATUS_ACCOUNT_LOCKED", "Учётная запись Windows заблокирована."},
      {"0xc0000234", "Учётная запись Windows заблокирована."},
      {"403", "Шлюз отклонил подключение."},
      {"Forbidden", "Шлюз отклонил подключение."},
      {"failed to lookup", "Не удалось найти сервер."},
      {"refused", "Рабочее место не отвечает."},
      {"timed out", "Рабочее место не отвечает."},
  };
  // The first needle found wins, and case counts. A text with both 0xc000006d and "refused" gives
  // the credentials message, because the status codes stand before the general words. Keep
  // specific entries first when adding one.
  for (const auto& [needle, message] : table) {
    if (text.contains(QLatin1String(needle))) return QString::fromUtf8(message);
  }
  return text;
}

}  // namespace orvex::app
