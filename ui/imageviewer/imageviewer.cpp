/*
 * Shows one decoded image in a window of its own, either at full size with scroll bars or scaled
 * down to the window. open() keeps the full image, and showImage() makes the drawn pixmap from it
 * anew each time, so repeated resizing does not add up scaling losses. The checked state of the
 * Fit button is the only record of the mode: setFitted(), the shortcut and a click all reach
 * showImage() through its toggled signal.
 */
#include "ui/imageviewer/imageviewer.h"

#include "ui/chatlogic/messagesanitizer.h"
#include "ui/chatlogic/viewimages.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

ImageViewer::ImageViewer(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_area(new QScrollArea)
    , m_label(new QLabel)
    , m_fit(new QToolButton)
{
    setObjectName(QStringLiteral("ImageViewer"));
    // The window deletes itself once closed, so it has to be created with new and pointers to it
    // end there.
    setAttribute(Qt::WA_DeleteOnClose);
    m_label->setObjectName(QStringLiteral("labelImage"));
    m_label->setAlignment(Qt::AlignCenter);
    m_area->setObjectName(QStringLiteral("areaImage"));
    m_area->setWidget(m_label);
    m_area->setAlignment(Qt::AlignCenter);
    // The label keeps the size showImage() gives it; stretched to the viewport it would never need
    // scrolling.
    m_area->setWidgetResizable(false);
    m_area->setBackgroundRole(QPalette::Dark);
    m_area->setFocusPolicy(Qt::StrongFocus);

    m_fit->setObjectName(QStringLiteral("buttonFit"));
    m_fit->setText(tr("Fit"));
    m_fit->setCheckable(true);
    m_fit->setShortcut(QKeySequence(Qt::Key_F));
    m_fit->setToolTip(tr("Show the whole image in the window, or at its own size (F)"));
    m_fit->setAccessibleName(tr("Fit to window"));
    connect(m_fit, &QToolButton::toggled, this, [this] { showImage(); });
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("buttonClose"));
    close->setText(tr("Close"));
    close->setToolTip(tr("Close the image (Esc)"));
    connect(close, &QToolButton::clicked, this, &QWidget::close);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 4);
    bar->addWidget(m_fit);
    bar->addStretch(1);
    bar->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(m_area, 1);
}

bool ImageViewer::open(const QString& path)
{
    // The view's limits, without its width: decoded at the file's own size.
    SanitizerOptions limits;
    limits.viewWidth = 0;
    limits.devicePixelRatio = 1;
    const QImage image = ViewImages::decodeShown(path, limits);
    // A failed read returns before any member changes, so an image opened earlier stays.
    if (image.isNull())
        return false;
    m_path = path;
    m_image = image;
    m_image.setDevicePixelRatio(1);
    setWindowTitle(tr("%1 - Parlox").arg(QFileInfo(path).fileName()));
    // As large as the image, within most of the screen.
    const QScreen* screen =
        parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    // Adds the button bar, whose 8 pixels are its upper and lower margins: an 800 x 600 image with
    // a button 24 high asks for 804 x 636.
    QSize size = m_image.size() + QSize(4, 4 + m_fit->sizeHint().height() + 8);
    if (screen)
        size = size.boundedTo(screen->availableGeometry().size() * 0.85);
    // The minimum is applied last and so wins over the screen limit; it leaves room for the
    // buttons around a tiny image.
    resize(size.expandedTo(QSize(240, 180)));
    showImage();
    return true;
}

bool ImageViewer::isFitted() const
{
    return m_fit->isChecked();
}

void ImageViewer::setFitted(bool fitted)
{
    m_fit->setChecked(fitted);
}

QSize ImageViewer::shownSize() const
{
    return m_label->pixmap(Qt::ReturnByValue).size();
}

void ImageViewer::showImage()
{
    if (m_image.isNull())
        return;
    // Fitted, the whole viewport is the room: no scroll bars take from it.
    const Qt::ScrollBarPolicy bars = isFitted() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    m_area->setHorizontalScrollBarPolicy(bars);
    m_area->setVerticalScrollBarPolicy(bars);
    QImage shown = m_image;
    if (isFitted()) {
        // Read only after the policies are set, since scroll bars change the viewport's size. A
        // 1600 x 900 image in a room of 800 x 600 is drawn at 800 x 450.
        const QSize room = m_area->viewport()->size();
        if (m_image.width() > room.width() || m_image.height() > room.height())
            shown = m_image.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    m_label->setPixmap(QPixmap::fromImage(shown));
    m_label->resize(shown.size());
}

void ImageViewer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImageViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // At its own size the image does not depend on the window, so nothing is drawn again.
    if (isFitted())
        showImage();
}
