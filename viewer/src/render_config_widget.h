// "Render config": chooses the frame-rate limit with which every stream window opened afterwards starts
// (render_fps_index of the configuration record: 0 auto, 1 "60", 2 "30", 3 "10", 4 "5", 5 "0" paused).
// Created once by the main window without a parent; Save stores the choice (writes the configuration
// file), Cancel restores the stored one; both hide the window.  GUI thread only.
#pragma once

#include <cstdint>

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

class render_config_widget : public QWidget {
public:
    explicit render_config_widget(QWidget* parent = nullptr);
    ~render_config_widget() override;

    // Applies the texts of the language in the settings when it differs from the one last applied.
    void set_language();

    void on_combo_render_fps_activated(int index);
    void on_button_save_clicked();
    void on_button_cancel_clicked();

    int32_t working_copy() const { return render_; }

private:
    struct ui_t {
        QComboBox* combo_render_fps;
        QLabel* labe_render_fps;
        QPushButton* button_save;
        QPushButton* button_cancel;
    };

    void load();
    void fill_list(int language);

    int language_ = 0;
    int screen_scale_ = 100;
    ui_t* ui_ = nullptr;
    int32_t render_ = 0;
};
