// The desktop's clipboard as the session's clipboard sync sees it: a change count, plain text and
// copied files. Only the CLIPBOARD selection takes part; PRIMARY (the mouse selection) never does.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace orvex::app {

class Pasteboard : public QObject {
  Q_OBJECT

 public:
  // The application's clipboard, or none when the program runs without a GUI application.
  static Pasteboard* general();

  // Counts the clipboard's changes (our own writes included). Reading it touches no contents, so a
  // poll that only compares it never fetches a foreign owner's data.
  int64_t changeCount() const { return changeCount_; }

  // The paths of the copied local files and folders, in order; none when no local file is copied.
  std::optional<QStringList> filePaths() const;
  // The plain-text form, empty when there is none.
  QString string() const;

  void setString(const QString& text);
  // Puts files on the clipboard as file managers paste them: a URI list and GNOME's copied-files
  // form.
  void setFilePaths(const QStringList& paths);

 private:
  explicit Pasteboard(QObject* parent);
  int64_t changeCount_ = 0;
};

}  // namespace orvex::app
