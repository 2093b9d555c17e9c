// "Preview": the gallery of saved snapshots.  The snapshot writers save into one sub-folder per stream
// window under the configured save folder; the gallery lists those sub-folders (once, at construction),
// shows the BMP, JPEG, PNG and TIFF pictures of the chosen one as thumbnails, twelve to a page in three
// rows of four, and opens a picture in the picture viewer when its thumbnail is clicked.
//
// Threads: the GUI thread runs everything except the loader, one worker thread per page fill.  The
// loader gets its own copy of the folder path and file names, reads and scales the pictures, and hands
// each slot's result to the GUI thread with a queued call that never waits; the GUI thread applies a
// result only when it carries the number of the page fill that is still current.  The run flag (atomic)
// is the only value the two share while the loader runs: the GUI thread clears it and then joins the
// loader before it changes the folder or the page, and the destructor does the same.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class CJXPreviewImage;

class CJXPreviewWidget : public QWidget {
public:
    static constexpr int kSlots = 12;     // thumbnails per page
    static constexpr int kColumns = 4;
    static constexpr int kThumbWidth = 176;
    static constexpr int kThumbHeight = 132;

    explicit CJXPreviewWidget(QWidget* parent = nullptr);
    ~CJXPreviewWidget() override;

    // Applies the two texts of the language in the settings.
    void set_language();

    void on_comboBoxStreams_currentIndexChanged(int index);
    void on_buttonPrevPage_clicked();
    void on_buttonNextPage_clicked();
    // The thumbnail of a row (0..2) and column (0..3) was clicked.
    void on_buttonImageItem_clicked(int row, int column);

    int page() const { return page_; }
    int page_count() const { return page_count_; }
    const QStringList& folders() const { return folders_; }
    const QStringList& files() const { return files_; }
    CJXPreviewImage* viewer() const { return viewer_; }
    QPushButton* thumbnail_button(int slot) const { return buttons_[slot]; }
    QLabel* thumbnail_caption(int slot) const { return captions_[slot]; }
    // True while a loader thread has been started and not yet joined.
    bool loader_started() const { return loader_.joinable(); }

    // Test seam: called by the loader after it has handed over the result of each slot, before it looks
    // at the run flag.  Null for none.  Set it only while no gallery exists.
    using loader_hook_fn = std::function<void(int slot, const std::atomic<bool>& run)>;
    static void set_loader_hook(loader_hook_fn hook);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct ui_t;

    void list_folders(const QString& root);
    void list_pictures();
    QString folder_path() const;
    void show_page_text();
    void clear_page();
    void start_loader();
    void stop_loader();
    void load_thread(unsigned generation, int page, QString folder, QStringList files);
    void apply_slot(unsigned generation, int slot, const QImage& image, const QString& name, bool shown);

    ui_t* ui_ = nullptr;
    int page_ = 0;
    int page_count_ = 1;
    QString root_;
    QStringList folders_;
    QStringList files_;
    int folder_index_ = -1;
    std::thread loader_;
    std::vector<QPushButton*> buttons_;
    std::vector<QLabel*> captions_;
    CJXPreviewImage* viewer_ = nullptr;
    int language_ = 0;
    std::atomic<bool> run_{false};
    unsigned generation_ = 0;  // number of the current page fill; GUI thread only
};
