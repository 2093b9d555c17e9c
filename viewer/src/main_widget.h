// The main window as far as it is built today: the module tree as a column of node buttons, and a
// Connect button that refreshes the tree with the device lists.  The full main window (menus, feature
// editor, stream windows) replaces it.  Main thread only.
#pragma once

#include <memory>

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;
class CJXVantioAPI;
class CJXButMenu;

class CJXVantioViewerWidget : public QWidget {
public:
    explicit CJXVantioViewerWidget(QWidget* parent = nullptr);
    ~CJXVantioViewerWidget() override;

    // Creates the GenTL consumer on the first call and refreshes the tree; update 0 opens the system and
    // its interfaces only, 1 also lists and opens the devices with their streams.
    void connect_process(int update);
    CJXVantioAPI* api() const { return api_.get(); }
    int node_count() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static QWidget* create_node_button(void* user, int type, int system_index, int if_index, int device_index,
                                       int stream_index, const char* caption);
    static void destroy_node_button(void* user, QWidget* button, CJXButMenu* menu);
    void retranslate();

    std::unique_ptr<CJXVantioAPI> api_;
    QLabel* status_ = nullptr;
    QPushButton* connect_ = nullptr;
    QVBoxLayout* tree_ = nullptr;
};
