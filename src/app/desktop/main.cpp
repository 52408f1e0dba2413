// orvex-client: the desktop client.
#include <QApplication>

#include "app/desktop/root_view.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvex Client"));
  QApplication::setDesktopFileName(QStringLiteral("ru.tarvel.orvexclient"));
  orvex::app::OrvexClientApp client;
  client.show();
  return QApplication::exec();
}
