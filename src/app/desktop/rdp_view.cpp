#include "app/desktop/rdp_view.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QOpenGLWidget>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/desktop/key_table.hpp"
#include "app/desktop/lock_keys.hpp"

namespace orvex::app {

namespace {

constexpr const char* kVertexShader = R"(#version 130
out vec2 uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(2.0 * p.x - 1.0, 1.0 - 2.0 * p.y, 0.0, 1.0);
  uv = p;
}
)";

constexpr const char* kFragmentShader = R"(#version 130
in vec2 uv;
uniform sampler2D desktop;
uniform vec4 rect;
out vec4 colour;
void main() {
  colour = vec4(texture(desktop, rect.xy + uv * rect.zw).rgb, 1.0);
}
)";

bool openGLAvailable() {
  static const bool available = [] {
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.create();
    return context.makeCurrent(&surface);
  }();
  return available;
}

// Caps Lock, Num Lock and Scroll Lock (evdev codes).
bool isLockKey(uint32_t evdev) { return evdev == 58 || evdev == 69 || evdev == 70; }

// The modifier keys (key codes of the key map) whose state the view tracks.
bool isModifier(uint16_t code) { return code >= 54 && code <= 62 && code != 57; }

// The flags of an input event's modifier state that say a tracked modifier key is held. Left and
// right keys share a flag. Right Alt is AltGr on many layouts, which Qt reports as a group switch.
Qt::KeyboardModifiers heldFlags(uint16_t code) {
  switch (code) {
    case 56:
    case 60:
      return Qt::ShiftModifier;
    case 59:
    case 62:
      return Qt::ControlModifier;
    case 58:
      return Qt::AltModifier;
    case 61:
      return Qt::AltModifier | Qt::GroupSwitchModifier;
    default:  // 54, 55: the Super keys
      return Qt::MetaModifier;
  }
}

// The key the view presses for a flag that an input event's state holds and no held key covers:
// the left key of each modifier, right Alt for AltGr. Alt comes before AltGr, so a state with both
// presses both keys.
struct FlagKey {
  Qt::KeyboardModifier flag;
  uint16_t code;
};
constexpr FlagKey kKeyForFlag[] = {{Qt::ShiftModifier, 56},
                                   {Qt::ControlModifier, 59},
                                   {Qt::AltModifier, 58},
                                   {Qt::MetaModifier, 55},
                                   {Qt::GroupSwitchModifier, 61}};

// The flag that Qt flips in the state of a modifier key's own event, chosen by the key it reports.
// That key need not be the one pressed: X11 reports Shift+Alt as Meta.
Qt::KeyboardModifiers flippedBy(int key) {
  switch (key) {
    case Qt::Key_Shift:
      return Qt::ShiftModifier;
    case Qt::Key_Control:
      return Qt::ControlModifier;
    case Qt::Key_Alt:
      return Qt::AltModifier;
    case Qt::Key_Meta:
      return Qt::MetaModifier;
    case Qt::Key_AltGr:
      return Qt::GroupSwitchModifier;
    default:
      return Qt::NoModifier;
  }
}

}  // namespace

// The OpenGL surface inside a view: keeps its own copy of the desktop as one texture and uploads
// only what changed since its last paint. Falls back to QPainter when the shaders do not build.
class RDPGLSurface : public QOpenGLWidget, protected QOpenGLFunctions {
 public:
  explicit RDPGLSurface(RDPView* view) : QOpenGLWidget(view), view_(view) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  ~RDPGLSurface() override {
    if (context() == nullptr) return;
    makeCurrent();
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    vao_.destroy();
    program_.reset();
    doneCurrent();
  }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    auto program = std::make_unique<QOpenGLShaderProgram>();
    if (program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
        program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader) && program->link()) {
      program_ = std::move(program);
      vao_.create();
    }
  }

  void paintGL() override {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    RDPSession* session = view_->session();
    if (session == nullptr) return;
    if (!program_) {
      QPainter painter(this);
      session->renderer().paint(painter, rect(), view_->region);
      return;
    }
    if (consumer_ < 0 || rendererOf_ != &session->renderer()) {
      rendererOf_ = &session->renderer();
      consumer_ = rendererOf_->addConsumer();
    }
    QSize size;
    rendererOf_->consume(consumer_, [&](const QImage& image, const QRect& changed) {
      size = image.size();
      if (image.isNull()) return;
      if (texture_ == 0 || textureSize_ != image.size()) {
        if (texture_ == 0) glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     image.constBits());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textureSize_ = image.size();
        return;
      }
      if (changed.isEmpty()) return;
      glBindTexture(GL_TEXTURE_2D, texture_);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(image.bytesPerLine() / 4));
      const uchar* first = image.constBits() + image.bytesPerLine() * changed.y() + qsizetype{changed.x()} * 4;
      glTexSubImage2D(GL_TEXTURE_2D, 0, changed.x(), changed.y(), changed.width(), changed.height(), GL_BGRA,
                      GL_UNSIGNED_BYTE, first);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    });
    if (size.isEmpty() || texture_ == 0) return;
    const auto rect = DesktopRenderer::sourceFractions(size, view_->region);
    program_->bind();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    program_->setUniformValue("desktop", 0);
    program_->setUniformValue("rect", rect[0], rect[1], rect[2], rect[3]);
    QOpenGLVertexArrayObject::Binder binder(&vao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    program_->release();
  }

 private:
  RDPView* view_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  QOpenGLVertexArrayObject vao_;
  GLuint texture_ = 0;
  QSize textureSize_;
  DesktopRenderer* rendererOf_ = nullptr;
  int consumer_ = -1;
};

RDPView::RDPView(QWidget* parent, Backend backend) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  if (backend == Backend::Auto && openGLAvailable()) gl_ = new RDPGLSurface(this);
}

RDPView::~RDPView() = default;

void RDPView::setSession(RDPSession* session) { session_ = session; }

void RDPView::redraw() {
  if (gl_ != nullptr) {
    gl_->update();
  } else {
    update();
  }
}

void RDPView::paintEvent(QPaintEvent*) {
  if (gl_ != nullptr) return;
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (RDPSession* session = session_.data()) session->renderer().paint(painter, rect(), region);
}

void RDPView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (gl_ != nullptr) gl_->setGeometry(rect());
}

QPointF RDPView::desktopPoint(QPointF local) const {
  QRectF source = region.value_or(QRectF(QPointF(0, 0), session_ ? session_->desktopSize() : QSizeF(0, 0)));
  const double w = width();
  const double h = height();
  if (w <= 0 || h <= 0 || source.width() <= 0) return {0, 0};
  const double lx = std::min(w - 1, std::max(local.x(), 0.0));
  const double ly = std::min(h - 1, std::max(local.y(), 0.0));
  return {source.x() + source.width() * lx / w, source.y() + source.height() * ly / h};
}

void RDPView::sendPosition(QPointF local, QPointF global) {
  RDPSession* session = session_.data();
  if (session == nullptr) return;
  if (screenMapper) {
    if (auto point = screenMapper(global)) {
      session->mouseMove(*point);
      return;
    }
  }
  session->mouseMove(desktopPoint(local));
}

void RDPView::followModifiers(Qt::KeyboardModifiers state, Qt::KeyboardModifiers unjudged) {
  RDPSession* session = session_.data();
  const auto send = [session](uint16_t code, bool down) {
    if (session != nullptr) orvex_session_key_mac(session->handle(), code, down);
  };
  for (auto it = pressedModifiers_.begin(); it != pressedModifiers_.end();) {
    if ((state | unjudged) & heldFlags(*it)) {
      ++it;
      continue;
    }
    send(*it, false);
    it = pressedModifiers_.erase(it);
  }
  for (const auto& [flag, code] : kKeyForFlag) {
    if (!state.testFlag(flag) || unjudged.testFlag(flag)) continue;
    const bool covered =
        std::ranges::any_of(pressedModifiers_, [flag](uint16_t held) { return heldFlags(held).testFlag(flag); });
    if (covered) continue;
    send(code, true);
    pressedModifiers_.insert(code);
  }
}

void RDPView::mouseMoveEvent(QMouseEvent* event) {
  followModifiers(event->modifiers());
  sendPosition(event->position(), event->globalPosition());
}

void RDPView::button(QMouseEvent* event, bool down) {
  followModifiers(event->modifiers());
  sendPosition(event->position(), event->globalPosition());
  int number = 2;
  switch (event->button()) {
    case Qt::LeftButton:
      number = 0;
      break;
    case Qt::RightButton:
      number = 1;
      break;
    case Qt::BackButton:
      number = 3;
      break;
    case Qt::ForwardButton:
      number = 4;
      break;
    default:
      break;
  }
  if (RDPSession* session = session_.data()) orvex_session_mouse_button(session->handle(), number, down);
}

void RDPView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  button(event, true);
}

void RDPView::mouseReleaseEvent(QMouseEvent* event) { button(event, false); }

void RDPView::wheelEvent(QWheelEvent* event) {
  followModifiers(event->modifiers());
  sendPosition(event->position(), event->globalPosition());
  // A notch of angleDelta is already 120 wheel units; touchpads give pixels, four units each.
  const QPoint pixels = event->pixelDelta();
  const QPointF amount = pixels.isNull() ? QPointF(event->angleDelta()) : QPointF(pixels) * 4;
  scrollRemainder_ += amount;
  RDPSession* session = session_.data();
  const double v = std::trunc(scrollRemainder_.y());
  if (v != 0) {
    if (session != nullptr) {
      orvex_session_wheel(session->handle(), true, static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
    scrollRemainder_.ry() -= v;
  }
  const double h = std::trunc(scrollRemainder_.x());
  if (h != 0) {
    // Positive horizontal deltas scroll left; the session's horizontal wheel counts to the right.
    if (session != nullptr) {
      orvex_session_wheel(session->handle(), false, static_cast<int16_t>(std::clamp(-h, -32768.0, 32767.0)));
    }
    scrollRemainder_.rx() -= h;
  }
  event->accept();
}

bool RDPView::event(QEvent* event) {
  // Keys reach the session before any shortcut of the application.
  if (event->type() == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void RDPView::keyPressEvent(QKeyEvent* event) { key(event, true); }
void RDPView::keyReleaseEvent(QKeyEvent* event) { key(event, false); }

void RDPView::key(QKeyEvent* event, bool down) {
  event->accept();
  const uint32_t scan = event->nativeScanCode();
  if (!down && event->isAutoRepeat()) return;  // repeats arrive as release + press; the press goes on
  const uint32_t evdev = scan >= 8 ? scan - 8 : 0xFFFFFFFF;
  const auto code = keyCodeForEvdev(evdev);
  // Ctrl+Super+F, or Ctrl+Alt+Enter as Linux desktops have it (either Enter key), toggles full
  // screen; the key never reaches the session.
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool toggle = (code == 3 && mods.testFlags(Qt::ControlModifier | Qt::MetaModifier)) ||
                      ((code == 36 || code == 76) && mods.testFlags(Qt::ControlModifier | Qt::AltModifier));
  if (down && toggle) {
    swallowed_.insert(scan);
    if (onToggleFullScreen) onToggleFullScreen();
    return;
  }
  if (!down && swallowed_.erase(scan) > 0) return;
  // A lock key goes to the server as any other. Once it is let go (a lock turns off on the release)
  // the server is told the states as they are now, which keeps the states the core repeats after a
  // reactivation current. Scroll Lock has no key code: the telling is all the server learns of it.
  const bool lock = !down && isLockKey(evdev);
  if (!code) {
    if (lock) syncLockKeys();
    return;
  }
  // A modifier key's own event says nothing sure about its flag: Qt flips the flag of the key it
  // reports, and the sibling key on the other side shares it.
  const bool modifier = isModifier(*code);
  followModifiers(mods, (modifier ? heldFlags(*code) : Qt::NoModifier) | flippedBy(event->key()));
  if (modifier) {
    if (down) {
      pressedModifiers_.insert(*code);
    } else {
      pressedModifiers_.erase(*code);
    }
  }
  if (RDPSession* session = session_.data()) orvex_session_key_mac(session->handle(), *code, down);
  if (lock) syncLockKeys();
}

void RDPView::syncLockKeys() {
  RDPSession* session = session_.data();
  if (session == nullptr) return;
  const std::optional<uint32_t> locks = LockKeys::current();
  if (!locks) return;
  orvex_session_locks(session->handle(), *locks);
  pressedModifiers_.clear();
}

void RDPView::applyPointer(const RDPPointer& pointer) {
  if (const auto* bitmap = std::get_if<RDPPointer::Bitmap>(&pointer.shape)) {
    cursor_ = QCursor(QPixmap::fromImage(bitmap->image), bitmap->hotspot.x(), bitmap->hotspot.y());
    cursorHidden_ = false;
  } else if (std::holds_alternative<RDPPointer::System>(pointer.shape)) {
    cursor_ = QCursor(Qt::ArrowCursor);
    cursorHidden_ = false;
  } else {
    cursorHidden_ = true;
  }
  updateCursor();
}

void RDPView::updateCursor() { setCursor(cursorHidden_ ? QCursor(Qt::BlankCursor) : cursor_); }

}  // namespace orvex::app
