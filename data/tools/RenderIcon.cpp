// Renders the application's SVG icon into the hicolor theme's PNG sizes at build time:
//   glimtra-render-icon ICON.svg OUTDIR SIZE... -> OUTDIR/<SIZE>/<name of ICON>.png
// and a drawing of the resources into one picture of its own size:
//   glimtra-render-icon PICTURE.svg OUTDIR WIDTHxHEIGHT -> OUTDIR/<name of PICTURE>.png
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

int main(int argc, char** argv)
{
    // Offscreen: the build needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() < 4) {
        err << "usage: glimtra-render-icon ICON.svg OUTDIR SIZE...\n";
        return 2;
    }
    QSvgRenderer svg(args[1]);
    if (!svg.isValid()) {
        err << "cannot read " << args[1] << '\n';
        return 1;
    }
    const QString name = QFileInfo(args[1]).completeBaseName() + QStringLiteral(".png");
    for (const QString& s : args.mid(3)) {
        const QStringList sides = s.split(u'x');
        const int width = sides.first().toInt();
        const int height = sides.last().toInt();
        if (width <= 0 || height <= 0 || sides.size() > 2) {
            err << "bad size " << s << '\n';
            return 2;
        }
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            svg.render(&p);
        }
        const QString dir = sides.size() == 2 ? args[2] : QDir(args[2]).filePath(s);
        if (!QDir().mkpath(dir) || !image.save(QDir(dir).filePath(name))) {
            err << "cannot write " << QDir(dir).filePath(name) << '\n';
            return 1;
        }
    }
    return 0;
}
