// The viewer's main window: the module tree of the GenTL consumer as five columns of buttons, the feature
// panel of the selected module, the profile buttons, the command buttons and the menus, on a fixed
// 1024 x 768 form scaled by the screen scale.
//
// Threads: everything runs on the main thread except capture_status, which a capture thread calls when
// its capture starts or stops.  It reads only atomics (the shown panel's port, kept beside the panel) and
// posts an event; the editors are re-read on the main thread when that event (or any earlier one) arrives.
#pragma once

#include <atomic>
#include <cstdint>

#include <QMainWindow>

#include "link_change.h"
#include "main_form.h"
#include "vantio_api.h"

class QGridLayout;
class QMessageBox;
class QPushButton;
class QSignalMapper;
class QTableWidgetItem;
class CJXButMenu;
class CJXPreviewWidget;
class CJXShotConfigWidget;
class OtherConfigWidget;
class render_config_widget;
struct ui_xml_info_t;
struct ui_node_t;
struct node_rule;

// Tree button ids: type bits 24-26, system 18-23, interface 12-17, device 6-11, stream 0-5.
struct button_id_parts {
    int type;
    int system;
    int interface;
    int device;
    int stream;
};
int encode_button_id(int type, int system, int interface, int device, int stream);
// Fields below the type's level decode as 0 (interface from type 1, device from 2, stream from 4).
button_id_parts decode_button_id(int id);

// Consumer callbacks; the user pointer is the main window.
QWidget* cb_create_device_button(void* user, int type, int system, int interface, int device, int stream,
                                 const char* caption);
void cb_destroy_device_button(void* user, QWidget* button, CJXButMenu* menu);
void cb_capture_status(void* user, PORT_HANDLE remote_port, int status);

// Button colours of the tree.
inline constexpr const char* kTreeBlue = "color:rgb(0,0,255);border-radius:0px;";
inline constexpr const char* kTreeBlack = "color:rgb(0,0,0);border-radius:0px;";
inline constexpr const char* kTreeRed = "color:rgb(255,0,0);border-radius:0px;";

class CJXVantioViewerWidget : public QMainWindow {
    Q_OBJECT
public:
    explicit CJXVantioViewerWidget(QWidget* parent = nullptr);
    ~CJXVantioViewerWidget() override;

    // Creates the consumer on the first call and draws the tree selected by the producer's selectors;
    // update_list 0 opens the system and its interfaces only, 1 also lists and opens the devices.
    void connect_process(int update_list);
    void set_language();
    // Capture thread: a capture of the remote port started (1) or stopped (2).
    void capture_status(PORT_HANDLE remote_port, int status);
    int get_select_system() const { return select_system_; }
    bool get_tree_refreshed() const { return tree_refreshed_; }
    // Tear-down shared by close, exit and the destructor; safe to run twice.
    void cleanup();

    // The tree (device_tree.cpp).
    QPushButton* create_device_button(int type, int system, int interface, int device, int stream,
                                      const char* caption);
    void destroy_device_button(QWidget* button, CJXButMenu* menu);
    void reset_tree_style();
    void draw_system();
    void draw_if(system_info_t* system, int index);
    void draw_device(if_info_t* interface, int index);
    void draw_rmt_device(device_info_t* device);

    // For tests and the stream menus.
    CJXVantioAPI* api() const { return api_; }
    Ui_CJXVantioViewerWidget& form() { return ui; }
    int select_level() const { return select_level_; }
    int select_if() const { return select_if_; }
    int select_device() const { return select_device_; }
    int select_ds() const { return select_ds_; }
    int scale() const { return scale_; }
    int language() const { return language_; }
    CJXPreviewWidget* gallery() const { return gallery_; }
    CJXShotConfigWidget* shot_dialog() const { return shot_dialog_; }
    render_config_widget* render_dialog() const { return render_dialog_; }
    OtherConfigWidget* other_dialog() const { return other_dialog_; }
    QMessageBox* about_box() const { return about_; }
    // Test seam: how the information boxes of Start stream and XML refresh are shown (default: a modal box).
    using info_box_fn = void (*)(QWidget* parent, const QString& title, const QString& text);
    static void set_info_box(info_box_fn show) { info_box_ = show; }
    // Test seam: what file_exit does after cleanup (default, also for null: leaves the event loop with the code,
    // so the program ends with it).
    using exit_fn = void (*)(int code);
    static void set_exit(exit_fn exit);

signals:
    void node_changed_signal(void* p_node);

public slots:
    void node_changed_process(void* p_node);
    void slot_but_save_clicked();
    void slot_but_load_clicked();
    void slot_but_connect_clicked();
    void slot_preview_clicked();
    void slot_start_stream_clicked();
    void slot_xml_refresh_clicked();
    void slot_but_device(int id);
    void table_item_changed(QTableWidgetItem* item);
    void current_table_item_changed(QTableWidgetItem* current, QTableWidgetItem* previous);
    void setting_shot();
    void setting_render();
    void setting_other();
    void tool_info();
    void file_exit();
    void help_about();
    void set_lang_english(bool checked);
    void set_lang_chinese(bool checked);

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

    void init_ui();
    void set_panel_port(void* port) { panel_port_.store(port); }
    // Starts one stream through its menu, creating the menu first when it has none.
    void start_stream_record(ds_info_t* stream);
    // Forgets the selection's records (they may be freed by a refresh).
    void forget_selection_records();

    // ---- feature panel (vpanel) ----
    // Builds the panel of the module (flag 1: the automatic drawing of a remote device's panel on
    // selection, which stops with an error box after too many failed editors); frees it; re-reads every
    // editor.  feature_panel.cpp, profiles.cpp.
    void draw_xml(void* port, int flag);
    void free_xml();
    void reset_all_editors();
    // Status-bar text of a board's PCIe warning (interface selected), else clears the status bar.
    void draw_pcie_waring(PORT_HANDLE port);
    // Phase 0 stops and 1 restarts the started streams of the device that owns the port (windows stay).
    void restart_streams(PORT_HANDLE port, int phase);
    // The notify mode, size entry or limit partner of a node by its rule (feature_panel.cpp's table).
    void apply_notify_rules(ui_node_t& entry);
    // A listened editor's write (step 0 before it, 1 after it): what its rule sets off.
    void panel_value_changed(const node_rule& rule, void* sender, PORT_HANDLE port, int step);
    // Re-reads one editor (log: the node-change line of its type).
    void reset_editor(ui_node_t& entry, bool log);
    // The hooks the link change calls back (link_change.h).
    link_change::window_hooks link_hooks();
    // Lays the panel's rows out and sizes the scroll area's content to them at once.
    void fit_panel_content();
    // ---- end feature panel ----

    int32_t language_ = 0;
    int32_t scale_ = 100;
    // A change of a board's links or firmware mode from the panel; its reconnect runs on the next event.
    link_change link_{link_hooks()};
    bool tree_refreshed_ = false;
    int32_t select_level_ = 0;
    int32_t select_system_ = 0;
    int32_t select_if_ = -1;
    int32_t select_device_ = -1;
    int32_t select_ds_ = -1;
    CJXVantioAPI* api_ = nullptr;
    Ui_CJXVantioViewerWidget ui;
    QSignalMapper* button_mapper_ = nullptr;
    CJXShotConfigWidget* shot_dialog_ = nullptr;
    QMessageBox* about_ = nullptr;
    system_info_t* sel_system_ = nullptr;
    if_info_t* sel_if_ = nullptr;
    device_info_t* sel_device_ = nullptr;
    ui_xml_info_t* xml_info_ = nullptr;
    std::atomic<int32_t> editors_dirty_{0};
    QGridLayout* xml_layout_ = nullptr;
    CJXPreviewWidget* gallery_ = nullptr;
    render_config_widget* render_dialog_ = nullptr;
    OtherConfigWidget* other_dialog_ = nullptr;
    QTableWidgetItem* current_item_ = nullptr;
    // The port of the shown panel, null while none is shown; the only panel state capture_status reads.
    std::atomic<void*> panel_port_{nullptr};
    // An event is posted for a dirty flag only when none is pending already.
    std::atomic<bool> wake_posted_{false};

    static info_box_fn info_box_;
    static exit_fn exit_;
};
