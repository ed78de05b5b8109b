#pragma once
// Uncompressed AVI clips and a widget that plays them in a loop, like the
// moving bar of the link-start dialog.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace vx {

// The video frames of a clip and how long each one is shown.
struct TAviClip {
    QList<QImage> frames;
    int frameMs = 100;

    QSize frameSize() const { return frames.isEmpty() ? QSize() : frames.constFirst().size(); }
};

// Reads the first video stream of an AVI file whose frames are uncompressed
// 24- or 32-bit DIBs. Every size in the file is checked against its
// container, so a damaged or hostile file fails with a reason in `error`.
bool ReadAvi(const QByteArray &data, TAviClip &clip, QString *error = nullptr);
bool LoadAvi(const QString &fileName, TAviClip &clip, QString *error = nullptr);

// Plays a range of a clip's frames without end, centred in the widget. The
// colour of the first frame's top-left pixel is the clip's background and
// is left transparent, so the parent's background shows through.
class TAviAnimation : public QWidget {
    Q_OBJECT

public:
    explicit TAviAnimation(QWidget *parent = nullptr);

    // Loads the clip and takes its frames' size. On failure nothing changes.
    bool Open(const QString &fileName);
    // Plays frames `first`..`last` (counted from 1) over and over.
    void Play(int first, int last);
    void Stop();

    bool isPlaying() const { return m_timer.isActive(); }
    int frameCount() const { return m_frames.size(); }
    // The frame on show, counted from 1; 0 before a clip is open.
    int currentFrame() const { return m_frames.isEmpty() ? 0 : m_current + 1; }

signals:
    // A new frame is on show (counted from 1).
    void frameChanged(int frame);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showFrame(int index);

    QList<QImage> m_frames;
    QTimer m_timer;
    int m_first = 0;
    int m_last = 0;
    int m_current = 0;
};

} // namespace vx
