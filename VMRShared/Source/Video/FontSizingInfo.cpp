/*
 * Measures one line of text in a font and searches for the point size that fills a box. Both the
 * plain measurement and the search leave their result in textSize_; the search also replaces the
 * size of font_ and sets fontHeight_, which stays 0 otherwise.
 */
#include "FontSizingInfo.h"

#include <QFontMetricsF>
#include <QGuiApplication>

namespace {

QFont withPointSize(QFont font, int points)
{
    font.setPointSizeF(points);
    return font;
}

} // namespace

FontSizingInfo::FontSizingInfo(const QString& text) : text_(text), font_(withPointSize(QGuiApplication::font(), 5)) {}

std::unique_ptr<FontSizingInfo> FontSizingInfo::sizingWithString(const QString& text)
{
    return std::make_unique<FontSizingInfo>(text);
}

std::unique_ptr<FontSizingInfo> FontSizingInfo::sizingWithStringAndFont(const QString& text, const QFont& font)
{
    auto info = std::make_unique<FontSizingInfo>(text);
    info->font_ = font;
    info->sizeFromFont();
    return info;
}

std::unique_ptr<FontSizingInfo> FontSizingInfo::sizingForSizeAndString(qint64 width, qint64 height, const QString& text)
{
    auto info = sizingWithString(text);
    info->sizeUsingWidthHeight(width, height);
    return info;
}

QSizeF FontSizingInfo::sizeOfText(const QString& text, const QFont& font)
{
    const QFontMetricsF metrics(font);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

void FontSizingInfo::sizeFromFont() { textSize_ = sizeOfText(text_, font_); }

void FontSizingInfo::sizeUsingWidthHeight(qint64 width, qint64 height, int increment)
{
    const int step = increment < 1 ? 1 : increment;
    fontHeight_ = 5;
    // A default QSizeF is -1 x -1, so even a box of 0 x 0 passes the first test: with an increment
    // of 5, the first size measured is 10 points.
    textSize_ = QSizeF();
    font_ = withPointSize(font_, 5);
    // Either side ends the search, so an empty text, whose width stays 0, still stops on height.
    while (height * 0.8 > textSize_.height() && width * 0.8 > textSize_.width()) {
        fontHeight_ += step;
        font_ = withPointSize(font_, fontHeight_);
        textSize_ = sizeOfText(text_, font_);
    }
}
