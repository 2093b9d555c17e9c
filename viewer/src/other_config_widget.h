// "Other config": how the main window refreshes a remote device's feature table, "Auto Polling" (0,
// at once when the device is selected) or "Button Polling" (1, on the refresh button), stored in
// "global.ini" ([Setting] Polling).  Created once by the main window without a parent; Save stores the
// choice, Cancel restores the stored one; both hide the window.  GUI thread only.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QRadioButton;

class OtherConfigWidget : public QWidget {
public:
    explicit OtherConfigWidget(QWidget* parent = nullptr);
    ~OtherConfigWidget() override;

    // Applies the texts of the language in the settings when it differs from the one last applied.
    void set_language();

    void on_radio_button_auto_polling_clicked();
    void on_radio_button_button_polling_clicked();
    void on_button_save_clicked();
    void on_button_cancel_clicked();

    int working_copy() const { return polling_; }

private:
    struct ui_t {
        QPushButton* button_save;
        QPushButton* button_cancel;
        QLabel* label;
        QRadioButton* radio_button_auto_polling;
        QRadioButton* radio_button_button_polling;
    };

    void load();

    int polling_ = 0;
    int language_ = 0;
    int screen_scale_ = 100;
    ui_t* ui_ = nullptr;
};
