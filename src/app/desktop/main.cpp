// orvex-client: the desktop client.
#include <QApplication>

#include "app/desktop/root_view.hpp"
#include "app/desktop/session_window.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvex Client"));
  QApplication::setDesktopFileName(QStringLiteral("ru.tarvel.orvexclient"));
  if (!orvex::app::loadQtTranslations())
    qWarning("Qt's Russian translations are missing (package qt6-translations-l10n): its dialogs speak English");
  int status = 0;
  {
    orvex::app::OrvexClientApp client;
    client.show();
    status = QApplication::exec();
  }
  // Sessions still open after the quit's grace period are let go (the core is told to close them)
  // while the application object still exists for their windows.
  for (orvex::app::SessionWindowController* open : QList(orvex::app::SessionWindowController::open())) delete open;
  return status;
}
