#pragma once

#include <QImage>
#include <QSize>
#include <QString>

struct SanitizerOptions;

// Images in a message view are decoded at the size they are drawn, never at the size the
// file claims: a three-kilobyte one-bit PNG can declare 4898 x 4898 pixels, which as the
// view's 32-bit pixmap would be 92 MB for a picture shown 340 pixels wide.
namespace ViewImages {

// The size (in the view's own pixels) at which an image of this natural size is shown:
// as it is, or viewWidth - 20 wide (aspect kept) when it is wider than the view.
QSize shownSize(const QSize& natural, int viewWidth);

// Bytes a full decode of the file's pixels takes before any scaling, from its header; 0
// when the header cannot be read. JPEG decodes straight to the requested size, so for it
// this is the scaled size.
qint64 decodeBytes(const QString& path, const QSize& scaledTo);

// The image at path decoded to its shown size times the device pixel ratio, marked with
// that ratio. A null image when the file cannot be read, is not a plain bitmap within the
// sanitiser's limits, or would need more than options.maxDecodeBytes to decode.
QImage decodeShown(const QString& path, const SanitizerOptions& options);

} // namespace ViewImages
