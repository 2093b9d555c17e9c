// What the feature-panel tests share: a node's entry in the shown panel, and answers to the modal dialogs the
// window opens (message boxes recorded and confirmed, file dialogs given the file set here or cancelled).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include "feature_panel.h"

// The panel's entry of a node, or null.
inline ui_node_t* panel_entry(ui_xml_info_t* panel, const char* name) {
    for (int c = 0; panel != nullptr && c < panel->feature_count; ++c) {
        for (int64_t r = 0; r < panel->features[c].node_count; ++r) {
            if (panel->features[c].nodes[r].name == name) return &panel->features[c].nodes[r];
        }
    }
    return nullptr;
}

// Answers the modal dialogs while it exists (polled by a timer of the event loop the dialog runs).
class ModalAnswers {
public:
    struct box_t {
        QString title;
        QString text;
    };

    ModalAnswers() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }

    std::vector<box_t> boxes;
    std::vector<QString> file_dialogs;  // their titles
    std::optional<QString> file;        // the file to choose; none: cancel

private:
    void answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back({box->windowTitle(), box->text()});
            box->buttons().first()->click();
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            file_dialogs.push_back(dialog->windowTitle());
            if (file) {
                dialog->selectFile(*file);
                static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, as its Open button
            } else {
                dialog->reject();
            }
        }
    }
    QTimer timer_;
};
