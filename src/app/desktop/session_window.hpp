// The windows of one running session and their controller: a titled window with a menu bar and
// toolbar above the view (both hidden while the window is in full screen, where the view has the
// whole screen), or in a multi-monitor session one frameless full-screen window per screen.
#pragma once

#include <QList>
#include <QMargins>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QTimer>
#include <QWidget>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "app/desktop/monitor_layout.hpp"
#include "app/desktop/rdp_view.hpp"
#include "app/shared/rdp_session.hpp"
#include "app/shared/store.hpp"

class QMessageBox;

namespace orvex::app {

class SessionWindowController;

// Where a session window goes when it is not in full screen: its view, at most `wanted`, and its
// client area (the view with `chrome`, the menu bar and toolbar, above it) in global coordinates,
// centred so that the whole frame, the client area grown by `frame`, lies inside `available`. A
// side of the view that has to shrink is rounded down to a multiple of 4, as the application's
// automatic desktop sizes are, and goes no lower than the smallest size ever asked of the server;
// a frame that cannot fit even then keeps its top-left corner (the title bar) inside the area.
struct WindowedGeometry {
  QSize view;
  QRect client;
};
WindowedGeometry windowedGeometry(QSize wanted, int chrome, const QRect& available, const QMargins& frame);

class SessionWindow : public QWidget {
  Q_OBJECT

 public:
  SessionWindow(SessionWindowController* controller, bool frameless);
  // The title bar shows the title, then the subtitle when there is one.
  void setTitles(const QString& title, const QString& subtitle);
  const QString& title() const { return title_; }
  const QString& subtitle() const { return subtitle_; }
  RDPView* view = nullptr;
  QWidget* toolbar = nullptr;
  QWidget* menuBar = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QPointer<SessionWindowController> controller_;
  QString title_;
  QString subtitle_;
};

class SessionWindowController : public RDPSessionDelegate {
  Q_OBJECT

 public:
  using EndHandler = std::function<void(const std::optional<QString>&)>;

  // Builds the windows, starts the session and shows the windows; nothing is shown on failure.
  static std::expected<SessionWindowController*, BrokerError> create(const QString& title, const QString& resourceId,
                                                                     const WorkplaceSettings& settings,
                                                                     const RDPLaunch& launch,
                                                                     const std::optional<MonitorLayout>& layout,
                                                                     EndHandler onEnd);
  ~SessionWindowController() override;

  // The live controllers in opening order, and the one the session menus act on.
  static const QList<SessionWindowController*>& open();
  static SessionWindowController* key();

  void disconnect();
  void confirmDisconnect(QWidget* over = nullptr);
  std::optional<QPointF> desktopPoint(QPointF global) const;
  QMenu* volumeMenu(QWidget* parent);
  void setVolumesOnInsert(bool value);
  void setVolumesAtStart(bool value);
  void storeVolumeFlags();

  RDPSession* session() const { return session_.get(); }
  const QString& title() const { return title_; }
  const WorkplaceSettings& settings() const { return settings_; }
  bool onInsert() const { return onInsert_; }
  bool closing() const { return closing_; }
  const QList<SessionWindow*>& windows() const { return windows_; }
  QList<RDPView*> views() const;
  QSizeF requestedSize() const { return requestedSize_; }
  bool multiMonitor() const { return multiMonitor_; }

  // Full screen of a single-window session, switched without ending the session; the resize
  // that follows asks the server for the view's new size.
  bool fullScreen() const;
  void toggleFullScreen();

  // Delays, shortened by tests.
  int resizeDelayMs = 400;
  int disconnectFallbackMs = 3000;

  // RDPSessionDelegate
  void sessionEnded(const std::optional<QString>& error) override;
  void sessionPointer(const RDPPointer& pointer) override;
  void sessionClipboardError(const QString& text) override;
  void sessionSubtitle(const QString& text) override;
  QList<SessionSurface*> surfaces() const override;

  // From the windows.
  bool windowShouldClose(SessionWindow* window);
  void windowDidResize();
  void windowDidChangeGeometry(SessionWindow* window);
  void windowDidChangeState(SessionWindow* window);
  void windowDidBecomeKey(SessionWindow* window);
  void windowDidResignKey();
  void sendSize();

 private:
  SessionWindowController(const QString& title, const QString& resourceId, const WorkplaceSettings& settings,
                          bool multiMonitor, EndHandler onEnd);
  void addToolbar(SessionWindow* window);
  void toggleFullScreen(SessionWindow* window);

  QString title_;
  QString resourceId_;
  WorkplaceSettings settings_;
  bool onInsert_;
  std::unique_ptr<RDPSession> session_;
  QList<SessionWindow*> windows_;
  bool multiMonitor_;
  QTimer resizeTimer_;
  QSizeF requestedSize_;
  // The view a window out of full screen is fitted from, and whether it still waits for the window
  // manager's frame to be fitted again with it.
  QSize windowedWanted_;
  bool frameAwaited_ = false;
  bool closing_ = false;
  bool confirmedClose_ = false;
  EndHandler onEnd_;
};

}  // namespace orvex::app
