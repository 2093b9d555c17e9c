// A change of how a board's links run, chosen in a cell of the feature panel, and what follows it until the
// cameras it concerns run again: the setting is written to the interface, those cameras close, the system is
// listed again, their streams start again on the same cameras, and a setting they do not connect at is set back
// to the one before.
//
// Phases (link_change::phase):
//   idle           nothing in flight; begin takes a change
//   writing        begin writes the setting and closes the cameras it concerns. A setting the interface refuses
//                  is shown in a box (a nested event loop, in which no reconnect runs) and changes nothing.
//   reconnect_due  cameras closed: the main window's next event calls finish
//   reconnecting   finish lists the system again; the cameras that opened at their setting run their streams
//                  again; a setting they did not open at is set back to the one before, and the system is listed
//                  once more (a setting falls back at most once, so finish lists the system at most twice)
// A change begins only in phase idle; finish ends in phase idle.
//
// Main thread only. The change keeps no record of the tree (a reconnect frees them): interfaces and device slots
// by index, cameras by serial number.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include <cxp_gentl/gentl.h>

class CJXVantioAPI;
struct ds_info_t;

// What a cell's change sets off.
enum class link_kind {
    camera_link,     // a camera's ConnectionConfig: the board makes it, as the link configuration of the camera's slot
    slot_link,       // an interface's CxpLinkConfiguration: the slot its DeviceSelector names
    grouping,        // an interface's CxpMode: the grouping of its links into devices
    firmware,        // an interface's FirmwareMode: its cameras close and the system is listed again, nothing more
};

class link_change {
public:
    enum class phase { idle, writing, reconnect_due, reconnecting };

    // What the change asks of the main window.
    struct window_hooks {
        std::function<void()> reconnect;                       // lists and opens the system again, redraws
        std::function<void(ds_info_t* stream)> start_stream;   // starts a stream through its menu
        std::function<void(const QString& text)> refused;      // the refusal's box (modal)
        std::function<void(const QString& text)> notice;       // a line in the status bar
    };

    // A change chosen in a cell.
    struct request {
        link_kind kind;
        PORT_HANDLE port;        // the port of the panel the cell is in: the camera's or the interface's
        QByteArray chosen;       // the value chosen, as text ("CXP3_X1", "3")
        QString cell_name;       // the cell's node name, for the refusal's text
        int language = 0;        // of the refusal's text
        std::function<void()> show_setting;   // re-reads the cell (after a refusal)
    };

    explicit link_change(window_hooks hooks) : hooks_(std::move(hooks)) {}

    phase current() const { return phase_; }

    // Writes the change (phase idle only: anything else is ignored). True when cameras were closed and the reconnect
    // is due.
    bool begin(CJXVantioAPI* api, const request& change);
    // In phase reconnect_due: the reconnect and what follows it (see above), the fall-back's line in `language`.
    // Nothing in any other phase.
    void finish(CJXVantioAPI* api, int language);

private:
    // One interface's setting in flight.
    struct relink_t {
        int interface = -1;
        int slot = -1;       // the device slot whose link configuration changes; -1: the grouping of the links
        QByteArray asked;    // the setting written
        QByteArray before;   // the one it replaced: the fall-back when the cameras do not open
        struct stream_t {
            int slot;           // the camera's device slot before the change
            QByteArray serial;  // the camera's serial number: its slot after a new grouping
            int stream;
        };
        std::vector<stream_t> streams;  // the streams that ran, started again once their camera is open
        bool fell_back = false;
    };

    // Writes one interface's setting; on success its cameras close and the change is kept. False when refused.
    bool write(CJXVantioAPI* api, int interface, int slot, const request& change);
    // Whether the cameras of a change opened at its setting.
    static bool opened(CJXVantioAPI* api, const relink_t& relink);
    // After a reconnect: the changes whose cameras opened start their streams; those that did not are set back and
    // returned (to be checked after the next reconnect). `notice` gets the fall-back's line.
    std::vector<relink_t> settle(CJXVantioAPI* api, std::vector<relink_t> relinks, int language, QString& notice);

    window_hooks hooks_;
    phase phase_ = phase::idle;
    std::vector<relink_t> relinks_;
};
