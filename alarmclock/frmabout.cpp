/*
 * Shows the program's about dialog and three actions reached from it: the product page, the
 * documentation and a system-information program. The product page opens in a frmBrowser window
 * when the address label or the icon is clicked, or the first time the mouse moves over the label.
 * The setting "velk" records that the page has been shown, so the hover opens it only once across
 * runs. The documentation is looked up in three folders in turn, and the system-information
 * program is found through two keys of the Environment's key store, which may be empty.
 */
#include "frmabout.h"

#include "environment.h"
#include "frmbrowser.h"
#include "hauptfenster.h"
#include "settingsstore.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace pindral {

// Shown in Label1 and handed to the browser window as its starting address.
const QString kProductPage = QStringLiteral("pindral:home");

namespace {

template <class W>
W* Named(W* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}

// A 32-pixel clock face with two hands, drawn at run time.
QPixmap ClockIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(255, 192, 128));
    p.setPen(QPen(Qt::black, 2));
    p.drawEllipse(2, 2, 28, 28);
    p.drawLine(16, 16, 16, 7);
    p.drawLine(16, 16, 23, 16);
    return pm;
}

}  // namespace

frmAbout::frmAbout(Hauptfenster& main)
    : QWidget(&main, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_main(main) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About Pindral"));
    setAttribute(Qt::WA_DeleteOnClose);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 192));
    setPalette(pal);
    setAutoFillBackground(true);

    picIcon = Named(new QLabel, "picIcon");
    picIcon->setPixmap(ClockIcon());
    lblTitle = Named(new QLabel(QStringLiteral("Pindral")), "lblTitle");
    QFont tf = lblTitle->font();
    tf.setPointSize(18);
    tf.setItalic(true);
    lblTitle->setFont(tf);
    lblVersion = Named(new QLabel(QStringLiteral("Version 1.0")), "lblVersion");
    lblDescription = Named(new QLabel(QStringLiteral(
                               "A clock that rides along with the mouse cursor and changes its colour\n"
                               "before and at the alarm moment.")),
                           "lblDescription");
    Label1 = Named(new QLabel(kProductPage), "Label1");
    {
        QPalette p = Label1->palette();
        p.setColor(QPalette::WindowText, Qt::red);
        Label1->setPalette(p);
        QFont f = Label1->font();
        f.setUnderline(true);
        Label1->setFont(f);
        Label1->setCursor(Qt::PointingHandCursor);
        Label1->setMouseTracking(true);
    }
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: grey"));
    lblDisclaimer = Named(new QLabel(QStringLiteral("This program comes without any warranty.")), "lblDisclaimer");
    Label2 = Named(new QLabel(QStringLiteral("Command line parameter (Example): ")), "Label2");
    Text1 = Named(new QLineEdit, "Text1");
    Text1->setReadOnly(true);
    Text1->setMinimumWidth(Text1->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 50);
    cmdOK = Named(new QPushButton(QStringLiteral("OK")), "cmdOK");
    Command1 = Named(new QPushButton(QStringLiteral("Documentation")), "Command1");
    Command1->setDefault(true);
    cmdSysInfo = Named(new QPushButton(QStringLiteral("&System Info...")), "cmdSysInfo");
    // The button is built and connected but starts disabled and hidden.
    cmdSysInfo->setEnabled(false);
    cmdSysInfo->hide();

    auto* grid = new QGridLayout(this);
    grid->addWidget(picIcon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(lblTitle, 0, 1);
    grid->addWidget(lblVersion, 1, 1);
    grid->addWidget(lblDescription, 2, 1);
    grid->addWidget(Label1, 3, 1);
    grid->addWidget(line, 4, 0, 1, 3);
    grid->addWidget(Label2, 5, 0, 1, 2);
    grid->addWidget(Text1, 6, 0, 1, 3);
    grid->addWidget(lblDisclaimer, 7, 0, 1, 2);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(cmdOK);
    buttons->addWidget(Command1);
    buttons->addWidget(cmdSysInfo);
    grid->addLayout(buttons, 0, 2, 4, 1);

    connect(cmdOK, &QPushButton::clicked, this, &QWidget::close);
    connect(Command1, &QPushButton::clicked, this, &frmAbout::openDocumentation);
    connect(cmdSysInfo, &QPushButton::clicked, this, &frmAbout::StartSysInfo);
    // "Documentation" is also the cancel button.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, Command1, &QPushButton::click);
    Label1->installEventFilter(this);
    picIcon->installEventFilter(this);

    const SettingsStore settings(m_main.environment().settingsPath);
    // Any case of "True", with blanks ignored, counts as shown; a missing value does not.
    m_webPageShown = settings.value(QStringLiteral("velk"), QString()).trimmed().compare("True", Qt::CaseInsensitive) == 0;
}

void frmAbout::LetCommandoZeile(const QString& text) { Text1->setText(text); }

// A release on the label or the icon opens the page and is consumed. A move over the label opens
// the page only while it has not yet been shown, and the move is still passed on.
bool frmAbout::eventFilter(QObject* watched, QEvent* e) {
    if ((watched == Label1 || watched == picIcon) && e->type() == QEvent::MouseButtonRelease) {
        openWebPage();
        return true;
    }
    if (watched == Label1 && e->type() == QEvent::MouseMove && !m_webPageShown) openWebPage();
    return QWidget::eventFilter(watched, e);
}

void frmAbout::openWebPage() {
    // Parented to the main window rather than to this dialog, which deletes itself when closed.
    auto* browser = new frmBrowser(&m_main);
    browser->StartingAddress = kProductPage;
    browser->load();
    // The flag and the setting are set together so that the hover rule holds for this dialog and
    // for later ones.
    m_webPageShown = true;
    SettingsStore settings(m_main.environment().settingsPath);
    settings.setValue(QStringLiteral("velk"), QStringLiteral("True"));
    settings.sync();
}

void frmAbout::openDocumentation() {
    // The working directory first, as the program always looked there; then the program's folder,
    // where the build puts the document; then the documentation folder of an installation.
    const Environment& env = m_main.environment();
    const QString name = QStringLiteral("pindral.pdf");
    const QStringList places{QDir::currentPath(), env.programDir,
                             QDir::cleanPath(QDir(env.programDir).absoluteFilePath(QStringLiteral(PINDRAL_DOC_FROM_BIN)))};
    // The first existing file wins; a folder with that name does not count.
    for (const QString& place : places) {
        const QString path = QDir(place).absoluteFilePath(name);
        if (QFileInfo(path).isFile()) {
            env.openDocument(path);
            return;
        }
    }
    env.message(QStringLiteral("Pindral"),
                QStringLiteral("The documentation %1 is neither in the working directory %2, nor beside the program "
                               "in %3, nor in %4. Building the program writes it beside the program; installing "
                               "it puts it into the documentation folder.")
                    .arg(name, places[0], places[1], places[2]));
}

// Returns false when no reader is set, nothing is found or the data exceeds 1024 bytes, and true
// otherwise. One trailing NUL is dropped. Type 1 becomes text in the local 8-bit encoding, and
// type 4 of exactly four bytes becomes a little-endian unsigned number (bytes 01 00 00 00 give
// "1"). Any other type leaves keyVal empty but still returns true.
bool frmAbout::GetKeyValue(const QString& keyRoot, const QString& keyName, const QString& subKeyRef,
                           QString& keyVal) const {
    keyVal.clear();
    const auto& read = m_main.environment().readKey;
    if (!read) return false;
    const auto value = read(keyRoot, keyName, subKeyRef, kKeyRead);
    if (!value) return false;
    QByteArray data = value->data;
    if (data.size() > 1024) return false;  // does not fit the value buffer
    if (data.endsWith('\0')) data.chop(1);
    if (value->type == 1) {
        keyVal = QString::fromLocal8Bit(data);
    } else if (value->type == 4 && data.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(data.constData());
        keyVal = QString::number(quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24);
    }
    return true;
}

void frmAbout::StartSysInfo() {
    const Environment& env = m_main.environment();
    const QString root = QStringLiteral("HKEY_LOCAL_MACHINE");
    QString path;
    // The first key holds the full path of the program; the second key, tried only when the first
    // is not found, holds its folder. If the program found through the first key fails to start,
    // the method falls through to the message without trying the second key.
    if (GetKeyValue(root, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"), QStringLiteral("PATH"), path)) {
        if (env.startProgram && env.startProgram(path)) return;
    } else if (GetKeyValue(root, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                           QStringLiteral("MSINFO"), path)) {
        const QString program = QDir(path).filePath(QStringLiteral("MSINFO32.EXE"));
        // The program must exist in that folder before it is started.
        if (QFileInfo::exists(program) && env.startProgram && env.startProgram(program)) return;
    }
    env.message(QStringLiteral("Pindral"), QStringLiteral("System Information Is Unavailable At This Time"));
}

}  // namespace pindral
