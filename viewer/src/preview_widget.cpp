/*
 * Fills a paged grid of thumbnails from one sub-folder and opens the clicked picture in a viewer
 * window. Choosing a folder or turning a page takes the same path: stop_loader, clear_page, change
 * the folder or page number, start_loader. The worker then posts one result per slot and
 * apply_slot puts it into the widgets. Slot numbers tie the parts together: they index the button
 * and caption vectors, and page_ * kSlots plus the slot indexes files_.
 */
#include "preview_widget.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyleOption>

#include "app_config.h"
#include "app_icons.h"
#include "form_text.h"
#include "picture_reader.h"
#include "preview_image.h"

namespace {

// One hook for all galleries, read by the loader thread without a lock.
CJXPreviewWidget::loader_hook_fn s_loader_hook;

// Columns are 190 apart, a 176 wide thumbnail and a gap of 14. In the first row the thumbnail ends
// at 146, the caption takes 154 to 170 and the next row starts at 174.
constexpr int kColumnX[CJXPreviewWidget::kColumns] = {26, 216, 406, 596};
constexpr int kRowY[3] = {14, 174, 334};
constexpr int kCaptionY[3] = {154, 314, 474};

}  // namespace

struct CJXPreviewWidget::ui_t {
    QWidget* bitmapGrid;
    QLabel* streamLabel;
    QComboBox* comboBoxStreams;
    QPushButton* buttonPrevPage;
    QLabel* labelPageInfo;
    QPushButton* buttonNextPage;
};

void CJXPreviewWidget::set_loader_hook(loader_hook_fn hook) { s_loader_hook = std::move(hook); }

CJXPreviewWidget::CJXPreviewWidget(QWidget* parent) : QWidget(parent), ui_(new ui_t{}) {
    setWindowFlags(windowFlags() | Qt::Dialog);
    setObjectName("CJXPreviewWidget");
    resize(800, 600);
    setMinimumSize(800, 600);
    setMaximumSize(800, 600);
    setWindowTitle("Preview");
    set_form_font(this, 9, CJXAppConfig::get_screen_scale());

    ui_->bitmapGrid = new QWidget(this);
    ui_->bitmapGrid->setObjectName("bitmapGrid");
    ui_->bitmapGrid->setGeometry(0, 50, 800, 500);
    ui_->bitmapGrid->setStyleSheet("background-color: rgb(40, 69, 103)");
    // Created row by row, so row * kColumns + column is the position in both vectors: row 2,
    // column 1 is slot 9.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const QString digits = QString("%1%2").arg(row).arg(column);
            auto* button = new QPushButton(ui_->bitmapGrid);
            button->setObjectName("buttonImageItem" + digits);
            button->setGeometry(kColumnX[column], row == 2 && column == 1 ? 336 : kRowY[row], kThumbWidth,
                                kThumbHeight);
            button->setStyleSheet("background-color: rgb(40, 69, 103)");
            button->setIconSize(QSize(kThumbWidth, kThumbHeight));
            button->setFlat(true);
            button->hide();
            connect(button, &QPushButton::clicked, this, [this, row, column] { on_buttonImageItem_clicked(row, column); });
            buttons_.push_back(button);

            auto* caption = new QLabel(ui_->bitmapGrid);
            caption->setObjectName("labelImageItem" + digits);
            // Every caption is 16 high: at 12 the lower part of the file name's letters is cut.
            caption->setGeometry(kColumnX[column], kCaptionY[row], kThumbWidth, 16);
            caption->setAlignment(Qt::AlignCenter);
            caption->setStyleSheet("color:rgb(220, 220, 220)");
            caption->hide();
            captions_.push_back(caption);
        }
    }
    ui_->streamLabel = new QLabel(this);
    ui_->streamLabel->setObjectName("streamLabel");
    ui_->streamLabel->setGeometry(16, 18, 81, 16);
    ui_->comboBoxStreams = new QComboBox(this);
    ui_->comboBoxStreams->setObjectName("comboBoxStreams");
    ui_->comboBoxStreams->setGeometry(100, 15, 320, 22);
    ui_->buttonPrevPage = new QPushButton(this);
    ui_->buttonPrevPage->setObjectName("buttonPrevPage");
    ui_->buttonPrevPage->setGeometry(326, 550, 40, 40);
    ui_->buttonPrevPage->setIconSize(QSize(40, 40));
    ui_->labelPageInfo = new QLabel("1/1", this);
    ui_->labelPageInfo->setObjectName("labelPageInfo");
    ui_->labelPageInfo->setGeometry(369, 560, 51, 21);
    ui_->labelPageInfo->setAlignment(Qt::AlignCenter);
    ui_->buttonNextPage = new QPushButton(this);
    ui_->buttonNextPage->setObjectName("buttonNextPage");
    ui_->buttonNextPage->setGeometry(421, 550, 40, 40);
    ui_->buttonNextPage->setIconSize(QSize(40, 40));
    // An icon missing from the table leaves the button without a picture but still working.
    if (app_icons[ICON_PREV_PAGE] != nullptr) {
        ui_->buttonPrevPage->setIcon(*app_icons[ICON_PREV_PAGE]);
    }
    if (app_icons[ICON_NEXT_PAGE] != nullptr) {
        ui_->buttonNextPage->setIcon(*app_icons[ICON_NEXT_PAGE]);
    }

    // Connected before list_folders runs, since the first folder is shown through this signal.
    connect(ui_->comboBoxStreams, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { on_comboBoxStreams_currentIndexChanged(index); });
    connect(ui_->buttonPrevPage, &QPushButton::clicked, this, [this] { on_buttonPrevPage_clicked(); });
    connect(ui_->buttonNextPage, &QPushButton::clicked, this, [this] { on_buttonNextPage_clicked(); });

    set_language();
    shot_config_t shot{};
    CJXAppConfig::get_shot_config(&shot);
    std::size_t units = 0;
    // The path may fill the whole array without a terminator, so the search is bounded and the
    // length is passed on explicitly.
    while (units < std::size(shot.save_path) && shot.save_path[units] != u'\0') {
        ++units;
    }
    list_folders(QString::fromUtf16(shot.save_path, static_cast<int>(units)));
}

// The loader is joined first because it uses this object until it ends. The viewer has no parent,
// so it must be deleted here.
CJXPreviewWidget::~CJXPreviewWidget() {
    stop_loader();
    ui_->comboBoxStreams->blockSignals(true);  // its children go after this body has ended
    delete viewer_;
    viewer_ = nullptr;
    delete ui_;
}

void CJXPreviewWidget::set_language() {
    language_ = CJXAppConfig::get_language();
    ui_->streamLabel->setText(text_of("CJXPreviewWidgetstreamLabel", language_));
    setWindowTitle(text_of("CJXVantioViewerWidgettitle_preview", language_));
}

// A QWidget subclass does not draw a style sheet background by itself; drawing PE_Widget through
// the style does it.
void CJXPreviewWidget::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// Sub-folders that cannot be read are left out: the gallery could show nothing of them.
void CJXPreviewWidget::list_folders(const QString& root) {
    folders_.clear();
    root_ = root;
    QDir dir(root_);
    if (root_.isEmpty() || !dir.exists()) {
        return;
    }
    QStringList names;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isReadable() && info.isExecutable()) {
            names.append(info.fileName());
        }
    }
    // Set before the names are added, because the handler triggered by addItems checks its index
    // against this list.
    folders_ = names;
    ui_->comboBoxStreams->clear();
    folder_index_ = -1;
    // Adding the first name makes it current, which shows that folder.
    ui_->comboBoxStreams->addItems(names);
    folder_index_ = folders_.isEmpty() ? -1 : ui_->comboBoxStreams->currentIndex();
}

// Needs a valid folder_index_, which the callers check first. The result ends in a slash so that a
// file name can be appended: root "shots" and folder "cam0" give "shots/cam0/".
QString CJXPreviewWidget::folder_path() const {
    QString path = root_;
    if (!path.endsWith('/') && !path.endsWith('\\')) {
        path += '/';
    }
    return path + folders_.at(folder_index_) + '/';
}

void CJXPreviewWidget::on_comboBoxStreams_currentIndexChanged(int index) {
    // Clearing the combo box reports index -1, which is ignored here.
    if (index < 0 || index >= folders_.size()) {
        return;
    }
    stop_loader();
    folder_index_ = index;
    clear_page();
    list_pictures();
    page_ = 0;
    start_loader();
}

// Files that cannot be read (for example a link to nothing) are left out.
void CJXPreviewWidget::list_pictures() {
    if (folder_index_ < 0 || folder_index_ >= folders_.size()) {
        return;
    }
    files_.clear();
    QDir dir(folder_path());
    if (!dir.exists()) {
        return;
    }
    dir.setNameFilters({"*.bmp", "*.jpg", "*.png", "*.tiff"});  // letter case is ignored
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isReadable()) {
            files_.append(info.fileName());
        }
    }
    page_ = 0;
    // Rounded up: 24 files give 35 / 12 = 2 pages, 25 files give 36 / 12 = 3. An empty folder
    // counts as one page, so the text reads 1/1.
    page_count_ = files_.isEmpty() ? 1 : static_cast<int>((files_.size() + kSlots - 1) / kSlots);
    show_page_text();
}

void CJXPreviewWidget::show_page_text() {
    ui_->labelPageInfo->setText(QString("%1/%2").arg(page_ + 1).arg(page_count_));
}

// Keeps thumbnails of the previous page from staying visible or clickable while the new ones
// arrive one by one.
void CJXPreviewWidget::clear_page() {
    for (int slot = 0; slot < kSlots; ++slot) {
        buttons_[slot]->hide();
        buttons_[slot]->setEnabled(false);
        buttons_[slot]->setIcon(QIcon());
        captions_[slot]->hide();
        captions_[slot]->clear();
        captions_[slot]->setToolTip(QString());
    }
}

// Requires a joined loader_: assigning to a std::thread that is still joinable ends the program.
// The new number and the run flag are set before the thread starts, otherwise it could stop after
// its first slot.
void CJXPreviewWidget::start_loader() {
    ++generation_;
    run_.store(true);
    QString folder = folder_index_ >= 0 && folder_index_ < folders_.size() ? folder_path() : QString();
    loader_ = std::thread(&CJXPreviewWidget::load_thread, this, generation_, page_, std::move(folder), files_);
}

// Clearing the flag first keeps the join short: the loader finishes the slot it is on and leaves.
// A loader that has run to its end still has to be joined here; with none started, nothing
// happens.
void CJXPreviewWidget::stop_loader() {
    run_.store(false);
    if (loader_.joinable()) {
        loader_.join();
    }
}

void CJXPreviewWidget::load_thread(unsigned generation, int page, QString folder, QStringList files) {
    // page_count_ is read from the object itself, which works because list_pictures changes it
    // only after the loader is joined.
    if (page < 0 || page >= page_count_) {
        return;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        // Page 2, slot 3 is file 27. Slots past the last file are still reported, with shown
        // false, so that they get hidden.
        const int k = page * kSlots + slot;
        QImage image;
        QString name;
        const bool shown = k < files.size();
        if (shown) {
            name = files.at(k);
            image = read_picture_checked(folder + name, QSize(kThumbWidth, kThumbHeight));
        }
        // Never waits: the GUI thread may itself be waiting for this thread.
        QMetaObject::invokeMethod(
            this, [this, generation, slot, image, name, shown] { apply_slot(generation, slot, image, name, shown); },
            Qt::QueuedConnection);
        if (s_loader_hook) {
            s_loader_hook(slot, run_);
        }
        // Checked after the result is posted, so even a fill stopped at once delivers its first
        // slot; apply_slot sorts that out by number.
        if (!run_.load()) {
            return;
        }
    }
}

// Runs on the GUI thread from the event queue. Joining the loader does not withdraw calls already
// queued: if fill 5 is stopped and fill 6 started, a waiting result of fill 5 arrives late and is
// dropped here.
void CJXPreviewWidget::apply_slot(unsigned generation, int slot, const QImage& image, const QString& name,
                                  bool shown) {
    if (generation != generation_) {
        return;  // a result of a page fill that was stopped
    }
    QPushButton* button = buttons_[slot];
    QLabel* caption = captions_[slot];
    if (!shown) {
        button->hide();
        caption->hide();
        return;
    }
    // The pixmap is made here because QPixmap belongs to the GUI thread. A picture that failed to
    // decode gets an empty icon but keeps its name and stays clickable.
    button->setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
    button->setEnabled(true);
    button->show();
    // A long name is shortened in its middle (the time stamp's end and the type stay readable); the
    // whole name is the caption's tool tip.
    caption->setText(caption->fontMetrics().elidedText(name, Qt::ElideMiddle, caption->width()));
    caption->setToolTip(name);
    caption->show();
}

void CJXPreviewWidget::on_buttonPrevPage_clicked() {
    if (page_ == 0) {
        return;
    }
    // The file list stays as it is; only the range of files given to the next loader moves.
    stop_loader();
    clear_page();
    --page_;
    start_loader();
    show_page_text();
}

void CJXPreviewWidget::on_buttonNextPage_clicked() {
    // page_ counts from 0, so with 3 pages the last one is 2 and the button does nothing there.
    if (page_ + 1 >= page_count_) {
        return;
    }
    stop_loader();
    clear_page();
    ++page_;
    start_loader();
    show_page_text();
}

void CJXPreviewWidget::on_buttonImageItem_clicked(int row, int column) {
    // Only one viewer exists at a time. Closing its window merely hides it, so the pointer is
    // still valid here.
    delete viewer_;
    viewer_ = nullptr;
    // On page 1, row 2, column 3 this gives 12 + 8 + 3 = 23.
    const int k = page_ * kSlots + row * kColumns + column;
    if (folder_index_ < 0 || folder_index_ >= folders_.size() || k >= files_.size()) {
        return;
    }
    viewer_ = new CJXPreviewImage(nullptr, folder_path() + files_.at(k));
    // Done before show, since changing a window flag hides a window that is already visible.
    viewer_->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    if (app_icons[ICON_PREVIEW_WINDOW] != nullptr) {
        viewer_->setWindowIcon(*app_icons[ICON_PREVIEW_WINDOW]);
    }
    viewer_->show();
}
