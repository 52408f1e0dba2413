// The client's side of one core session: turns a launch record into the core's arguments and
// JSON configuration, starts the session through the C interface, implements its callbacks and
// hands frames, pointer shapes and events to the GUI thread.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "app/shared/broker_records.hpp"
#include "app/shared/desktop_renderer.hpp"
#include "orvex/orvex.h"

class QDebug;

namespace orvex::app {

// What the application model fills for one session.
struct RDPLaunch {
  QString target;
  QString user;
  std::optional<QString> domain;
  QString password;
  int width = 0;
  int height = 0;
  int scale = 100;
  QString gatewayURL;
  QString ticket;
  std::optional<QString> drives;
  bool clipboard = true;
  std::optional<QString> logFile;
  std::optional<QString> monitors;
  bool viaGateway = false;
};
// Printed form for logs: the password and the ticket never appear.
QDebug operator<<(QDebug debug, const RDPLaunch& launch);

// A pointer shape for the session views.
struct RDPPointer {
  struct Bitmap {
    QImage image;  // RGBA, premultiplied
    QPoint hotspot;
  };
  struct System {};
  struct Hidden {};
  std::variant<Bitmap, System, Hidden> shape;
};

// Something that shows the session's desktop and redraws on request.
class SessionSurface {
 public:
  virtual ~SessionSurface() = default;
  virtual bool hasSession() const = 0;
  virtual void redraw() = 0;
};

class RDPSessionDelegate : public QObject {
 public:
  using QObject::QObject;
  virtual void sessionEnded(const std::optional<QString>& error) = 0;
  virtual void sessionPointer(const RDPPointer& pointer) = 0;
  virtual void sessionClipboardError(const QString& text) = 0;
  // Shown under the title of every window of the session; the empty text removes it.
  virtual void sessionSubtitle(const QString& text) = 0;
  virtual QList<SessionSurface*> surfaces() const = 0;
};

class RDPSession : public QObject {
  Q_OBJECT

 public:
  struct Volume {
    QString name;
    QString path;
    bool shared = false;
    bool operator==(const Volume&) const = default;
  };

  explicit RDPSession(RDPSessionDelegate* delegate);
  ~RDPSession() override;  // frees the handle; the core's callbacks may still come until on_closed

  // Starts the core session once. On failure the core has already been given back its context.
  std::expected<void, BrokerError> start(const RDPLaunch& launch);

  OrvexSession* handle() const { return handle_; }
  DesktopRenderer& renderer() { return *renderer_; }
  QSizeF desktopSize() const { return desktopSize_; }
  bool clipboardEnabled() const { return clipboardEnabled_; }

  void mouseMove(QPointF point);
  std::optional<QList<Volume>> volumes();
  void disconnect();

  // The argument vector and JSON configuration `start` hands to the core.
  static QStringList arguments(const RDPLaunch& launch);
  static QByteArray configuration(const RDPLaunch& launch);

  // The C entry points placed in OrvexCallbacks.
  static void frameCallback(void* context, const uint32_t* pixels, uint16_t width, uint16_t height) noexcept;
  static void pointerCallback(void* context, int32_t kind, const uint8_t* rgba, uint16_t width, uint16_t height,
                              uint16_t hotspot_x, uint16_t hotspot_y) noexcept;
  static void eventCallback(void* context, int32_t code, const char* text) noexcept;
  static void closedCallback(void* context) noexcept;
  static void regionCallback(void* context, const uint32_t* pixels, uint16_t x, uint16_t y, uint16_t width,
                             uint16_t height, uint16_t desktop_width, uint16_t desktop_height) noexcept;

  // Clipboard exchange with the desktop. Local changes are polled every half second once the
  // session is connected; the core's clipboard events land through the handlers below.
  void startClipboardSync();
  void pollLocalClipboard();
  void remoteClipboard(const QString& text);
  void remoteFiles(const QString& json);
  void remoteProgress(const QString& json);
  bool clipboardPolling() const { return clipboardTimer_ != nullptr; }

  // The object the core's context points at (through a heap shared_ptr the core owns).
  class CallbackBox : public std::enable_shared_from_this<CallbackBox> {
   public:
    CallbackBox(RDPSession* owner, std::shared_ptr<DesktopRenderer> renderer);
    void update(const uint32_t* pixels, int x, int y, int width, int height, int texture_width, int texture_height);
    void pointer(int32_t kind, const uint8_t* rgba, int width, int height, int hotspot_x, int hotspot_y);
    void event(int32_t code, QString text);

    QPointer<RDPSession> owner;  // read on the GUI thread only
    std::shared_ptr<DesktopRenderer> renderer;

   private:
    void redrawOnMain();
    std::mutex lock_;
    bool drawScheduled_ = false;
  };

 private:
  void handleEvent(int32_t code, const QString& text);
  void stopClipboardSync();

  QPointer<RDPSessionDelegate> delegate_;
  OrvexSession* handle_ = nullptr;
  std::shared_ptr<DesktopRenderer> renderer_;
  std::shared_ptr<CallbackBox> box_;
  QSizeF desktopSize_{0, 0};
  bool clipboardEnabled_ = false;
  std::unique_ptr<QTimer> clipboardTimer_;
  int64_t lastChangeCount_ = 0;  // the clipboard's change count last seen or written by the session
  bool started_ = false;
};

// The message the application shows for the end text of a session.
QString describeSessionError(const QString& text);

}  // namespace orvex::app
