// "Shot config": the window that edits the snapshot settings block of the configuration record.
//
// The main window creates it once, without a parent, and shows the same instance at every use of its
// menu action.  The window edits a working copy of the block; Save stores the copy (which writes the
// configuration file) and Cancel throws the edits away; both hide the window.  The snapshot writers read
// the stored block themselves, so the window never talks to a stream window.  GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "app_config.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

class CJXShotConfigWidget : public QWidget {
public:
    explicit CJXShotConfigWidget(QWidget* parent = nullptr);
    ~CJXShotConfigWidget() override;

    // Applies the texts of the language in the settings when it differs from the one last applied.
    void set_language();

    // Slots, connected to their controls by the constructor.
    void slot_but_browse_clicked();
    void slot_but_save_clicked();
    void slot_but_cancel_clicked();
    void slot_rad_num_clicked();
    void slot_rad_time_clicked();
    void slot_com_picture_type_select(int value);
    void slot_com_name_select(int value);
    void slot_com_every_time_units_select(int value);
    void slot_com_total_time_units_select(int value);
    void slot_spn_every_num_value();
    void slot_spn_total_num_value();
    void slot_spn_every_time_value();
    void slot_spn_total_time_value();
    void slot_lne_name_text_changed(const QString& text);
    void slot_lne_save_path_editing_finished();
    void slot_che_shot_state_changed(int state);

    const shot_config_t& working_copy() const { return shot_; }
    int language() const { return language_; }

    // The folder chooser that Browse opens: gets the window and the starting folder, answers the chosen
    // folder or an empty text when the user cancels.  Tests set their own; null restores the dialog.
    using folder_chooser_fn = QString (*)(QWidget* parent, const QString& start);
    static void set_folder_chooser(folder_chooser_fn chooser);

    struct ui_t;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void load();
    void refresh_example();
    void fit_right_captions();

    int screen_scale_ = 100;
    bool placing_ = false;  // inside resizeEvent's own resize
    int language_ = 0;  // the form's captions are English
    ui_t* ui_ = nullptr;
    shot_config_t shot_{};
};
