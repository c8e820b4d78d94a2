#pragma once

#include <QImage>
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;

// One image at its own size in a window of its own, scrolled when it is larger than the
// window; "Fit" shows it whole instead (never enlarged). Escape closes the window.
class ImageViewer : public QWidget {
    Q_OBJECT
public:
    explicit ImageViewer(QWidget* parent = nullptr);

    // Reads the image within the view's decoding limits; false (and nothing shown) when it
    // cannot be read or is too large to decode.
    bool open(const QString& path);
    QString path() const { return m_path; }
    const QImage& image() const { return m_image; }

    bool isFitted() const;
    void setFitted(bool fitted);
    // The size the image is drawn at now.
    QSize shownSize() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showImage();

    QString m_path;
    QImage m_image;
    QScrollArea* m_area;
    QLabel* m_label;
    QToolButton* m_fit;
};
