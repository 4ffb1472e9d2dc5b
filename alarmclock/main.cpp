/*
 * Entry point of the clock: a help option prints the usage and exits before any Qt object exists,
 * so no window or display is needed for it. Otherwise the application is prepared, the options go
 * to the main window's desktop environment, and load() applies settings and options before the
 * event loop starts.
 */
#include "hauptfenster.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

// Asked for help, pindral says how to call it instead of opening its window.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* word : {"--help", "-h", "-?", "/?"})
            if (std::strcmp(argv[i], word) == 0) return true;
    return false;
}

void PrintUsage() {
    std::fputs("pindral [options]   the cursor alarm clock\n"
               "  -0            do not apply the saved window position\n"
               "  -R            count down\n"
               "  -M            follow the mouse\n"
               "  -F            start with the main window hidden when a clock starts\n"
               "  -X1           offer smooth colour blending\n"
               "  -T dd.mm.yyyy hh:mm[:ss]   alarm at that moment; the clock starts\n"
               "  -S minutes    alarm in that many minutes; the clock starts\n"
               "  -U hh:mm[:ss] alarm today at that time; the clock starts\n"
               "  --help        this text (also -h, -?, /?)\n"
               "The texts of -T, -S and -U run to the end of the line: give them last.\n",
               stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        PrintUsage();
        return 0;
    }
    // QApplication can take Qt's own options out of argv, so the argument list is read only after
    // it is built.
    QApplication app(argc, argv);
    pindral::PrepareApplication(app);
    QStringList arguments = QApplication::arguments();
    // The first entry is the program itself; only the options are passed on.
    arguments.removeFirst();
    pindral::Hauptfenster window(pindral::Environment::Desktop(arguments));
    window.load();
    return QApplication::exec();
}
