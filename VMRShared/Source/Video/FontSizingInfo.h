#pragma once
// Finds the font size at which a text fills a box: overlay captions and layer texts are sized
// with it. Needs the GUI application object (fonts); one thread at a time per object.

#include <QFont>
#include <QSizeF>
#include <QString>

#include <memory>

class FontSizingInfo {
public:
    // The default font: the application's control font at 5 points.
    static std::unique_ptr<FontSizingInfo> sizingWithString(const QString& text);
    // textSize is measured in the given font.
    static std::unique_ptr<FontSizingInfo> sizingWithStringAndFont(const QString& text, const QFont& font);
    // sizingWithString(), then sizeUsingWidthHeight().
    static std::unique_ptr<FontSizingInfo> sizingForSizeAndString(qint64 width, qint64 height, const QString& text);

    explicit FontSizingInfo(const QString& text);

    void sizeFromFont();
    void sizeUsingWidthHeight(qint64 width, qint64 height) { sizeUsingWidthHeight(width, height, 5); }
    // Grows the font by `increment` points (at least 1) from 5 until the text reaches 80% of
    // the box's height or width: the answer is the first size that does.
    void sizeUsingWidthHeight(qint64 width, qint64 height, int increment);

    const QString& text() const { return text_; }
    void setText(const QString& text) { text_ = text; }
    const QFont& font() const { return font_; }
    void setFont(const QFont& font) { font_ = font; }
    int fontHeight() const { return fontHeight_; }
    QSizeF textSize() const { return textSize_; }
    void setTextSize(const QSizeF& size) { textSize_ = size; }

    // The size of a text drawn in a font (one line).
    static QSizeF sizeOfText(const QString& text, const QFont& font);

private:
    QString text_;
    QFont font_;
    int fontHeight_ = 0;
    QSizeF textSize_;
};
