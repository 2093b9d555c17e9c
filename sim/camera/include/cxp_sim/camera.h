// Simulated CoaXPress cameras on the links of a simulated board.
//
// A camera sits on one or more links of a board (its connections; connection 0 is the master). It speaks the
// CoaXPress control protocol through the board's per-link transmit and receive registers, answers discovery
// and ConnectionConfig, holds the bootstrap registers and a memory with its XML URL text and its zipped
// GenICam XML, and decides which frame periods of the board bring a frame (acquisition, trigger mode).
//
// ---------------------------------------------------------------------------------------------------------
// The board's side of the links (what software sees; register r of link bank b is register word
// 0x1000 + 0x100 b + r, byte offset 0x4000 + 0x400 b + 4 r; banks 0 ... 7 are the links, banks 8 ... 15 the
// high-speed upconnection transmitters of links 0 ... 7, which have transmit registers only).
//
// Transmitter (every board):
//   0x15  write 1: open a packet (empties the link's transmit buffer)
//   0x16  packet type: 2 = control command, 5 = tagged control command
//   0x17  tag (tagged commands)
//   0x18  write: append one word to the packet (at most 1024 words; more are dropped and the packet is not sent)
//   0x19  write 1: send the packet. The transmitter frames it on the wire: K27.7 x 4, the type byte x 4, for
//         tagged commands the tag byte x 4, then the words of 0x18, each sent least significant byte first,
//         then the CRC and K29.7 x 4. So the first word, byte-reversed, is (command << 24 | 24-bit size)
//         (command 0 = read, 1 = write), the second, byte-reversed, the address, and the data words of a write
//         carry the data bytes in memory order when read least significant byte first.
//
// Coax receive FIFO (boards 0x80 ... 0x83). The receiver checks each arriving packet and stores it as words,
// four wire bytes a word, the first byte in bits 0-7:
//   0xFBFBFBFB (K27.7 x 4), type word (3 = acknowledge, 6 = tagged acknowledge; the byte x 4), tag word
//   (tagged only, the byte x 4), code word (the byte x 4); after the codes 0x00 and 0x04 only: size word (the
//   4 size bytes as sent, most significant first, so the word byte-reversed is the size), size / 4 data words
//   (size rounded up to a multiple of 4), then the CRC status word in place of the CRC (0 = the CRC was
//   right, 1 = wrong); and last 0xFDFDFDFD (K29.7 x 4).
//   0x10  read: words waiting in the FIFO (bits 0-15)
//   0x11  read: pops the next word (0 when empty)
//   0x12  write 1: empties the FIFO (and holds it empty until 0 is written)
//   0x34  read: packets in the FIFO whose end word has not been read yet (bits 0-15); a packet counts from its
//         first word on, also while its rest has not arrived
// Each receive FIFO holds at most 16384 words; a packet that does not fit pushes out the oldest whole packets.
//
// Fibre receive FIFO (boards 0x84 and 0x85; their coax FIFO stays empty). Packets are kept whole, without
// their start word; the CRC word stays in place and the check result goes to the status:
//   0x70  read: bit 16 a packet is ready, bit 17 its CRC was wrong, bits 0-15 its words from the type word to
//         the end word (both included)
//   0x71  write 0: start reading the ready packet from its first (type) word
//   0x73  read: the next word of the ready packet (0 beyond its end)
//   0x7F  write 0: drop the ready packet (read or not), the next one becomes ready; write 1: empty the FIFOs
//         of this link and of every link in this link's port mask (0xA80 + link)
//   0x34  read: packets waiting (the ready one included); a packet becomes ready once it has arrived whole
//
// Test packets (every board), counted from the camera's sending connection on the link:
//   0x05  1: the link counts arriving test packets; 0: it holds (nothing is counted)
//   0x3C  read: test packets counted since the last read of 0x3C (the read clears it)
//   0x3D  read: of those, packets with an error, at the camera's test_error_ppm (the read clears it)
//
// CXP event FIFO (board-wide register words 0x400 ... 0x404, byte offsets 0x1000 ... 0x1010), at most 1024
// events (later ones are dropped while it is full), time stamps in 10 ns steps of the board's frame clock
// (frame period n starts at n x 10^8 / frame rate):
//   0x400 / 0x401  time bits 0-31 / 32-63 of the oldest event; 0x402 its kind (the read takes the event out):
//                  0/1 trigger rising/falling, 2/3 the camera's trigger acknowledge of each edge (1 us later),
//                  4/5 frame start/end, 6/7 strobe (exposure) rising/falling; 0 when the FIFO is empty
//   0x403  events waiting;  0x404  write 1: empties the FIFO
// Each frame period in which the frame source asks a camera for a frame (a DMA channel of the camera's port
// runs) records, in time order: with a trigger of the port's generator, its rising edge at the period's
// start and its falling edge after the generator's width, each followed by the camera's acknowledge; with a
// frame, the strobe from 2 us for the camera's exposure time, then the frame until its data has gone through
// the camera's connections (three quarters of the period while no link bounds it). A camera acquiring
// free-running paces its channel: its periods are its own frame periods on the board's clock.
//
// Link state (every board):
//   0x20  read: non-zero while a camera connection is detected on the link: coax: the camera's connection on
//         this link is alive and transmits at the speed code the link runs at (link reset sequence, see
//         board_core.h); fibre: the link's PHY is ready (0xAF2)
//   0x21  read: link idle counter: 0 while a live camera connection is on the link, 0xFFFF without one
//         (software takes values above 1000 as "not answering")
//   0x30 ... 0x33  what the receiver saw, 32-bit counters (a write clears one): 0x30 idle errors (errors in the
//         idle words between packets: no simulated fault makes them, so it stays 0), 0x31 packets received
//         (acknowledges, the stream packets of the frames the camera sends, test packets), 0x32 acknowledges
//         with a wrong CRC, 0x33 size errors (packets cut short, or too long to store)
// Board-wide word 0xAF0 (link status): bit l while link l's receiver follows a camera connection (0x20 of its bank).
//   0x00, 0x04, 0x06, 0x07, 0x08 and every other word: plain registers
// Every packet the receiver stores raises the board's user interrupt bit 4 x link.
// On the wire every acknowledge with the codes 0x00 and 0x04 carries a CRC (CRC-32, Ethernet polynomial, seed
// 0xFFFFFFFF, no final inversion, over the bytes from the tag, or the code when untagged, to the last data byte;
// sent least significant byte first); acknowledges with other codes end after their code. Commands carry one
// too. A link always carries the host's commands to the camera; the receiver takes an acknowledge only while
// it can follow the connection sending on that link (coax: the link runs at the connection's speed; fibre: the
// PHY is ready).
//
// Fibre boards only (register word indices, board-wide):
//   0x10C, 0x10D   PHY reset steps: a link whose bit is written to 0x10C and then to 0x10D restarts its PHY;
//                  it comes up ready when a live camera connection sits on it and the link's rate (0xA90 +
//                  link, bit 31 = valid, bits 1-30 the rate code without the upconnection bit) matches what the
//                  camera's connection sends (rate 0 below CXP-10, 2 for CXP-10 and CXP-12)
//   0xAF2          read: PHY ready, a bit per link
//   0xA40, 0xA90 + link   rate of the board and of each link (rate code | 1 << 31; rate bit 0 = high-speed
//                  upconnection on, which the upconnection transmitter bank link + 8 needs)
//   0xA60, 0xA61, 0xA80 + link   link selection and port masks: plain registers
//
// ---------------------------------------------------------------------------------------------------------
// The camera's side (CoaXPress):
// - Answers every complete command on a live connection with one acknowledge on the connection's receive link
//   (its `ack_links` entry): tagged acknowledge (type 6, the command's tag) for a tagged command, else type 3.
//   Codes: 0x00 read done (size and data follow), 0x01 write done, 0x04 wait (size 4, data = the time to wait
//   in ms, big-endian) followed later by the final acknowledge, 0x40 invalid address, 0x41 invalid data,
//   0x42 invalid operation code, 0x43 write to a read-only address, 0x44 read of a write-only address,
//   0x45 size too large (above the payload its ControlPacketSizeMax allows: size - 24 below CoaXPress 2.0,
//   size - 28 from 2.0 on, i.e. for a tagged command, sizes below 128 counted as 128), 0x46 size that does not
//   fit the words sent (also a size of 0 and a packet too short for command, size and address).
// - Connection registers (this layer): accessed in whole aligned words; a range only partly among them, or an
//   unknown one, is 0x40; read-only ones written give 0x43. TestMode (0x401C, bit 0), TestErrorCountSelector
//   (0x4020) and ElectricalComplianceTest (0x4038) store what is written; while TestMode is on, every live
//   connection sends test packets at its speed's rate (8b/10b, 4 KiB packets) and receives the host's at the
//   low-speed upconnection's; 0x4024 TestErrorCount (errors among the received ones at test_error_ppm),
//   0x4028/0x402C TestPacketCountTx and 0x4030/0x4034 TestPacketCountRx (64 bits, most significant word
//   first) count for the connection the selector names (0 for none) since a write to them cleared them, or
//   since power-up; a ConnectionReset turns TestMode off. 0x403C ... 0x4048 exist from
//   Revision 2.0 on. FeatureControlRegister keeps bit 0 only when CapabilityRegister bit 0 is set. VersionUsed
//   takes only the versions of VersionsSupported (0x41 otherwise; bit 0 1.0, 1 1.1, 2 2.0, 3 2.1) and starts at
//   the highest of them not above Revision. ConnectionConfig reads the last value written, at power-up
//   (connection count << 16 | discovery speed); a link count of 0 is 0x41.
// - Bootstrap registers (big-endian) 0x0000 Standard, 0x0004 Revision, 0x0008 XmlManifestSize, 0x000C
//   XmlManifestSelector, 0x0010 XmlVersion, 0x0014 XmlSchemaVersion, 0x0018 XmlUrlAddress, 0x2000 ... 0x20CF
//   identity texts (vendor, model, manufacturer info, version, serial, user id), 0x3000 ... 0x3020 the
//   acquisition address registers (Image1StreamIDAddress 0x301C, Image2StreamIDAddress 0x3020); connection
//   registers 0x4000 ConnectionReset, 0x4004 DeviceConnectionID (the index of the connection the command came
//   in on), 0x4008 MasterHostConnectionID, 0x400C ControlPacketSizeMax, 0x4010 StreamPacketSizeMax, 0x4014
//   ConnectionConfig, 0x4018 ConnectionConfigDefault, 0x401C TestMode, 0x4020 TestErrorCountSelector, 0x4024
//   TestErrorCount, 0x4028 / 0x402C / 0x4030 TestPacketCount, 0x403C CapabilityRegister (bit 0 high-speed
//   upconnection), 0x4040 FeatureControlRegister, 0x4044 VersionsSupported (bit 1: 1.1, bit 2: 2.0),
//   0x4048 VersionUsed. The connection registers belong to the link layer; everything else to the device
//   model (camera_device below).
// - Discovery: after power-up and after a ConnectionReset every connection transmits at the discovery speed.
//   A ConnectionConfig write (link count << 16 | speed code) is acknowledged at the old speed; then the first
//   link-count connections run at the new speed and the others go quiet. A link count above the camera's
//   connection count, or a speed the camera cannot run, leaves the connections that cannot follow dark.
//   ConnectionReset (write 1 to 0x4000 on the master) is acknowledged, then the camera returns to its
//   power-up connection state (discovery speed, MasterHostConnectionID 0, VersionUsed = its default,
//   upconnection off). A dark connection still hears the host: it acts on a ConnectionReset (without an
//   acknowledge) and ignores everything else. A ConnectionReset acts from any connection.
// - Fibre: connection rate 0 after power-up and ConnectionReset; 2 after a ConnectionConfig at CXP-10 or
//   faster. FeatureControlRegister bit 0 (with CapabilityRegister bit 0) switches the high-speed
//   upconnection on: commands then also come through the upconnection bank (link + 8) when the rate of that
//   link (0xA90 + link) has bit 0 set; the link's own bank keeps working.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cxp_sim {

class board_core;
struct board_profile;

// Fault knobs. "next n" knobs count down by one per command they spoil.
struct camera_faults {
    uint32_t lose_acks = 0;           // the next n acknowledges are never sent
    uint32_t late_ack_ms = 0;         // every acknowledge arrives this late (real time)
    uint32_t partial_acks = 0;        // the next n acknowledges arrive in two parts, the second late_ack_ms + 50 ms
                                      // after the first
    uint32_t corrupt_acks = 0;        // the next n acknowledges that carry a CRC (codes 0x00, 0x04) fail the
                                      // board's CRC check (a data bit, else a CRC bit, flipped after the CRC)
    uint32_t foreign_tag_acks = 0;    // the next n tagged commands first get an acknowledge with another tag
    uint32_t short_read_acks = 0;     // the next n read acknowledges carry 4 bytes less data than asked
                                      // (their size field says so)
    uint32_t error_acks = 0;          // the next n commands are answered with error_code
    uint8_t error_code = 0x41;
    uint32_t wait_acks = 0;           // every command first gets this many wait acknowledges ...
    uint32_t wait_ms = 100;           // ... each reporting this wait time
    uint32_t wait_gap_ms = 1;         // real time between one wait acknowledge and the next acknowledge
    bool endless_wait = false;        // every command gets wait acknowledges only, one every wait_gap_ms
    uint32_t dead_connections = 0;    // connections (bit = connection index) that neither answer nor show
                                      // as detected; their links' idle counters read 0xFFFF
    std::optional<uint32_t> foreign_master_host_id; // another host owns the camera: MasterHostConnectionID
                                      // reads this and writes to it are acknowledged and ignored
    bool phy_never_ready = false;     // fibre: PHYs never come up
    uint32_t test_error_ppm = 0;      // test packets with an error, per million, in both directions (0 ... 1e6)
};

struct camera_profile {
    // Board link of each connection, [0] = the master connection. 1 to 8 entries, distinct, below the
    // board's link count, not used by another camera of the board.
    std::vector<uint32_t> links;
    // Board link on which each connection's acknowledges arrive (fibre boards may cross them); default links.
    // Each entry is one of `links`, no two the same.
    std::vector<uint32_t> ack_links;

    std::string vendor = "Corvane Sim";
    std::string model = "CXP-Sim-4M";
    std::string manufacturer_info = "Simulated CoaXPress camera";
    std::string version = "1.0.0";
    std::string serial = "SIM00000001";
    std::string user_id;

    uint32_t revision = 0x00020000;            // Bootstrap Revision (major << 16 | minor)
    uint32_t versions_supported = 0x6;         // VersionsSupported bits (read from revision 2.0 on)
    uint32_t discovery_speed = 0x38;           // speed code of the connections after power-up / reset
    std::vector<uint32_t> speeds;              // speed codes it can run; default: every code up to max_speed
    uint32_t max_speed = 0x48;                 // highest speed code (0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58)
    std::optional<uint32_t> connection_default; // ConnectionConfigDefault; default (links << 16 | max_speed)
    uint32_t control_packet_size_max = 1024;   // ControlPacketSizeMax as the camera reports it
    bool hs_up = false;                        // CapabilityRegister bit 0

    uint32_t sensor_width = 2048, sensor_height = 1536;
    std::vector<std::string> pixel_formats;    // PFNC names; default the camera's full list
    double frame_rate = 30.0;                  // AcquisitionFrameRate out of reset
    std::filesystem::path xml_file;            // served instead of the camera's own XML (.xml or .zip); the
                                               // parser takes it only from inside the profile's folder
    camera_faults faults;
};

// Parses the board profile's "cameras" array (JSON text, see sim/profiles/README.md): one object per camera whose
// keys are the field names of camera_profile ("links", "ack_links", "vendor", ..., "max_speed", "xml_file"),
// with "faults" an object whose keys are the field names of camera_faults. Integers may be JSON numbers or
// strings in decimal or "0x" hexadecimal; "pixel_formats" is an array of PFNC names. Only "links" is required. Checks every field
// (unknown keys refused, links within board_links and not shared). Throws std::runtime_error naming `origin`
// and the field.
std::vector<camera_profile> parse_camera_profiles(std::string_view json, uint32_t board_links,
                                                  const std::filesystem::path& profile_dir,
                                                  std::string_view origin = "cameras");

// ---------------------------------------------------------------------------------------------------------
// The camera's device model: its address space apart from the connection registers (0x4000 ... 0x4FFF),
// and its acquisition. Data bytes are in address order (registers big-endian, as the camera's XML says).
// Address map: bootstrap 0x0000 ... 0x001F, identity texts 0x2000 ... 0x20CF, acquisition address registers
// 0x3000 ... 0x3023, feature registers 0x6000 ... 0x640B (described by the camera's XML), URL text at 0x7000
// (XmlUrlAddress; 256 bytes, NUL-padded), XML file at 0x8000. Reads may take any bytes of readable
// registers and blocks; feature registers are written whole (aligned, 4 bytes each), and a write of several
// registers takes effect only when all of them are valid.

struct camera_acquisition {
    bool acquiring = false;
    bool trigger_mode = false;
    uint32_t width = 0, height = 0, offset_x = 0, offset_y = 0;
    uint32_t pixel_format = 0;                 // PFNC value
    double frame_rate = 0;                     // AcquisitionFrameRate as last written (or out of reset)
    double frame_rate_sent = 0;                // what the camera sends at: frame_rate, or less where it does not fit
    double frame_rate_max = 0;                 // AcquisitionFrameRateMax: the exposure and link bound
    uint32_t exposure = 0;                     // ExposureTime in 0.1 us
    uint32_t test_pattern = 0;
    uint64_t frames_sent = 0;
};

// When and how the camera sends its frames at its current settings.
struct camera_timing {
    bool paced = false;          // acquiring and not in trigger mode: frames come at the camera's own rate
    double period = 0;           // seconds from one frame to the next when paced: 1 / frame_rate_sent
    double exposure = 0;         // seconds
    double readout = 0;          // seconds the frame's data takes through the links (0 while no link bounds it)
    uint32_t brightness = 256;   // the test pattern's gain in 1/256: ExposureTime / ExposureTime out of reset
};

class camera_device {
public:
    explicit camera_device(const camera_profile& profile);
    ~camera_device();
    camera_device(const camera_device&) = delete;
    camera_device& operator=(const camera_device&) = delete;

    // A control command's access. Returns the acknowledge code: 0x00 (read, `out` filled), 0x01 (write) or
    // an error code (0x40 invalid address, 0x41 invalid data, 0x43 read-only, 0x44 write-only).
    uint8_t read(uint32_t address, uint8_t* out, uint32_t size);
    uint8_t write(uint32_t address, const uint8_t* data, uint32_t size);

    // Asked once per frame period for the channel that serves this camera's port: true when the camera sends
    // a frame in this period. `triggered`: the board's trigger generator triggered the port. While acquiring
    // free-running the periods come at the camera's pace (timing()); in trigger mode at the board's, and a
    // period brings a frame only with a trigger of the selected source (`triggered` for LinkTrigger0 and
    // CXPin, a pending TriggerSoftware for Software). SingleFrame stops after its frame.
    bool next_frame(bool triggered);

    // The frame rate the camera can send is bounded by its exposure (a frame takes at least its ExposureTime),
    // by 100000 frames a second, and by what its transmitting connections carry for the image's bits
    // (width x height x pixel size): the link layer sets that capacity in payload bits a second (after 8b/10b;
    // 0 = no bound). AcquisitionFrameRate reads back the rate the camera sends at, AcquisitionFrameRateMax
    // the bound; a rate asked above the bound is kept and comes back when the bound rises again.
    void set_link_capacity(double bits_per_second);
    camera_timing timing() const;

    // The acquisition state as the camera's features set it (for tests).
    camera_acquisition acquisition() const;

    // The XML file the camera serves (zipped unless the profile gives a plain .xml), and its URL text.
    const std::vector<uint8_t>& xml_file() const;
    std::string xml_url() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// ---------------------------------------------------------------------------------------------------------
// A camera on a board: the link layer around a device model.

class sim_camera {
public:
    virtual ~sim_camera() = default;
    virtual const camera_profile& profile() const = 0;
    virtual camera_device& device() = 0;
    // Fault knobs as they stand now; set_faults replaces them (the "next n" counters start again).
    virtual camera_faults faults() const = 0;
    virtual void set_faults(const camera_faults& faults) = 0;
    // Connection state for tests: speed code each connection transmits at (0 = dark), link count of the last
    // ConnectionConfig (0 before), MasterHostConnectionID, whether the upconnection is on, commands answered.
    virtual uint32_t connection_speed(unsigned connection) const = 0;
    virtual uint32_t configured_links() const = 0;
    virtual uint32_t master_host_id() const = 0;
    virtual bool hs_up_on() const = 0;
    virtual uint64_t commands() const = 0;
    // Acknowledges (or parts of them) the camera has queued but not sent yet (late, wait, partial ones).
    virtual std::size_t acks_pending() const = 0;
};

// Puts the profile's cameras on the board: installs the link-bank, fibre and frame-gate hooks in the board
// core and keeps the cameras with the board (board_core::kept("camera.<n>"), n = index in the profile's
// array). Throws std::runtime_error on bad camera profiles. A profile without cameras changes nothing.
void install_cameras(board_core& core, const board_profile& profile);

// The cameras installed on a board, in profile order (empty for none).
std::vector<std::shared_ptr<sim_camera>> cameras_of(board_core& core);

} // namespace cxp_sim
