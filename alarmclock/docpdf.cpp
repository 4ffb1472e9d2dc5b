// Build tool: typesets the clock's Markdown documentation as the PDF file that "Documentation" opens.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DOCUMENT.md OUTPUT.pdf\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");  // fonts without a display, at build time
    QGuiApplication app(argc, argv);
    const QString input = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    QFile in(input);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    QTextDocument doc;
    doc.setMarkdown(QString::fromUtf8(in.readAll()));

    // Written aside and renamed, so a failed run leaves no half document that looks up to date.
    const QString temp = output + QStringLiteral(".tmp");
    {
        QPdfWriter pdf(temp);
        pdf.setTitle(QStringLiteral("Pindral"));
        pdf.setCreator(QStringLiteral("pindral_docpdf"));
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                      QPageLayout::Millimeter));
        doc.print(&pdf);
    }
    if (QFileInfo(temp).size() == 0 || (QFile::exists(output) && !QFile::remove(output)) ||
        !QFile::rename(temp, output)) {
        QFile::remove(temp);
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
