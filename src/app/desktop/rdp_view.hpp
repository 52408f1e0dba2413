// The view that fills a session window: shows the remote desktop (or its region of it in a
// multi-monitor session) and turns mouse, wheel and keyboard events into calls of the C interface.
//
// Drawing uses OpenGL (one texture, one triangle, only changed rectangles uploaded) when a context
// and the shaders can be had, and QPainter with the same mapping and filters otherwise.
#pragma once

#include <QCursor>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>

#include "app/shared/rdp_session.hpp"

namespace orvex::app {

class RDPGLSurface;

class RDPView : public QWidget, public SessionSurface {
  Q_OBJECT

 public:
  enum class Backend { Auto, Raster };
  explicit RDPView(QWidget* parent = nullptr, Backend backend = Backend::Auto);
  ~RDPView() override;

  void setSession(RDPSession* session);
  RDPSession* session() const { return session_.data(); }

  std::optional<QRectF> region;
  // Global screen point → desktop point; set only in multi-monitor sessions.
  std::function<std::optional<QPointF>(QPointF)> screenMapper;
  std::function<void()> onToggleFullScreen;

  // Widget coordinates → desktop pixels, clamped into the view.
  QPointF desktopPoint(QPointF local) const;
  void applyPointer(const RDPPointer& pointer);
  void clearPressedModifiers() { pressedModifiers_.clear(); }
  const std::set<uint16_t>& pressedModifiers() const { return pressedModifiers_; }
  bool usesOpenGL() const { return gl_ != nullptr; }
  // Sets the server's lock keys to the user's, as the window system shows them now; sends nothing
  // when it shows none. The Synchronize event lets go of every key on the server, so the view
  // forgets the modifiers it pressed: the next input event presses those still held again.
  void syncLockKeys();

  bool hasSession() const override { return !session_.isNull(); }
  void redraw() override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab belongs to the session

 private:
  void sendPosition(QPointF local, QPointF global);
  void button(QMouseEvent* event, bool down);
  void key(QKeyEvent* event, bool down);
  // Brings the modifier keys held on the server in line with an input event's own modifier state,
  // before the event goes out: releases each held modifier key whose flag is up, and presses a key
  // for each flag that is down with no held key behind it. The flags in `unjudged` are left as they
  // stand. The view can miss a release (a shortcut that the window manager grabs, such as openbox's
  // Ctrl+Alt+Left, takes it while the window stays active) and a press (a modifier still held when
  // the window gets the focus back, after the focus loss released everything).
  void followModifiers(Qt::KeyboardModifiers state, Qt::KeyboardModifiers unjudged = Qt::NoModifier);
  void updateCursor();

  QPointer<RDPSession> session_;
  RDPGLSurface* gl_ = nullptr;
  QCursor cursor_{Qt::ArrowCursor};
  bool cursorHidden_ = false;
  QPointF scrollRemainder_{0, 0};
  std::set<uint16_t> pressedModifiers_;
  std::set<uint32_t> swallowed_;  // scan codes whose press was taken by the full-screen shortcut
};

}  // namespace orvex::app
