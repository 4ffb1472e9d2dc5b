#include "hauptfenster.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    pindral::PrepareApplication(app);
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    pindral::Hauptfenster window(pindral::Environment::Desktop(arguments));
    window.load();
    return QApplication::exec();
}
