/*
 * Reads and writes text files made of [section] headers and key=value lines. Reads go through
 * lookup(), which loads the whole file, classifies its lines and takes the first matching entry. A
 * write loads the file the same way, changes or inserts an entry and hands the joined text to
 * replace_file(). One mutex covers a write from load to rename, so that two threads cannot undo
 * each other's changes. Readers take no lock and rely on the rename to show them either the old
 * file or the new one.
 */
#include "cxp_os/profile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cxp::os {

namespace {

constexpr std::string_view kBlanks = " \t";

// A blank string gives an empty view at the end of s, not a default one, so that span_of() can
// still subtract pointers into the same text.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) {
        return s.substr(s.size());
    }
    auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Folds only A to Z, so other bytes must match exactly and the locale plays no part.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

enum class LineKind { other, section, entry };

// Offsets instead of string_views, because lines move when the vector grows and a view into a
// short string's own buffer would then dangle.
struct Span {
    std::size_t pos = 0;
    std::size_t len = 0;
};

struct Line {
    Line() = default;
    explicit Line(std::string t) : text(std::move(t)) {}

    std::string text;  // without its line end
    LineKind kind = LineKind::other;
    Span name_at;   // section or key name within text
    Span value_at;  // entry value within text

    std::string_view name() const { return std::string_view(text).substr(name_at.pos, name_at.len); }
    std::string_view value() const { return std::string_view(text).substr(value_at.pos, value_at.len); }
};

// part must point into whole. For the line "  a = b" the key gets pos 2 and len 1, the value pos 6
// and len 1.
Span span_of(std::string_view whole, std::string_view part) {
    return {static_cast<std::size_t>(part.data() - whole.data()), part.size()};
}

// Gives the line its kind and the places of its names.
void classify(Line& line) {
    line.kind = LineKind::other;
    // An overlong line stays of kind other: lookups pass it by, but a rewrite still carries its
    // text along.
    if (line.text.size() > kProfileMaxLineLength) {
        return;
    }
    std::string_view whole = line.text;
    std::string_view t = trim(whole);
    if (!t.empty() && t.front() == '[') {
        // The last ']' ends the name, so "[a]b]" names the section "a]b". Without any ']' the rest
        // of the line is the name.
        auto close = t.rfind(']');
        std::string_view inner = close == std::string_view::npos || close == 0 ? t.substr(1) : t.substr(1, close - 1);
        line.kind = LineKind::section;
        line.name_at = span_of(whole, trim(inner));
        return;
    }
    // The first '=' splits the line, so "a=b=c" has the value "b=c".
    auto eq = t.find('=');
    if (eq == std::string_view::npos) {
        return;
    }
    std::string_view key = trim(t.substr(0, eq));
    if (key.empty()) {
        return;
    }
    line.kind = LineKind::entry;
    line.name_at = span_of(whole, key);
    line.value_at = span_of(whole, trim(t.substr(eq + 1)));
}

struct ProfileText {
    std::vector<Line> lines;
    std::string eol = "\n";
};

// missing is kept apart from failed because a write may create an absent file but must not replace
// one that it could not read.
enum class LoadStatus { ok, missing, failed };

LoadStatus load(const std::filesystem::path& file, ProfileText& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return std::filesystem::exists(file, ec) || ec ? LoadStatus::failed : LoadStatus::missing;
    }
    std::string data;
    char buf[8192];
    // The last read usually comes up short and sets the fail state, but gcount() still tells how
    // many bytes it delivered.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        // Tested inside the loop, so memory use stays within the limit plus one buffer, whatever
        // the size of the file.
        if (data.size() > kProfileMaxFileSize) {
            return LoadStatus::failed;
        }
    }
    if (in.bad()) {
        return LoadStatus::failed;
    }
    std::size_t pos = 0;
    bool first = true;
    // A final line end adds no empty line: "a\nb\n" and "a\nb" both give two lines.
    while (pos < data.size()) {
        auto nl = data.find('\n', pos);
        std::size_t end = nl == std::string::npos ? data.size() : nl;
        std::size_t text_end = end;
        if (nl != std::string::npos && end > pos && data[end - 1] == '\r') {
            --text_end;
            // The first line alone picks the line end for the whole file, so a rewrite turns mixed
            // line ends into that one.
            if (first) {
                out.eol = "\r\n";
            }
        }
        first = false;
        out.lines.push_back(Line{data.substr(pos, text_end - pos)});
        pos = nl == std::string::npos ? data.size() : nl + 1;
    }
    for (auto& line : out.lines) {
        classify(line);
    }
    return LoadStatus::ok;
}

// Index of the first entry of the key in the sections of that name, or -1.
long find_entry(const ProfileText& p, std::string_view section, std::string_view key) {
    // Entries above the first header belong to no section and are not found.
    bool inside = false;
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const Line& l = p.lines[i];
        if (l.kind == LineKind::section) {
            inside = same_name(l.name(), section);
        } else if (inside && l.kind == LineKind::entry && same_name(l.name(), key)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::optional<std::string> lookup(const std::filesystem::path& file, std::string_view section, std::string_view key) {
    section = trim(section);
    key = trim(key);
    if (section.empty() || key.empty()) {
        return std::nullopt;
    }
    ProfileText p;
    if (load(file, p) != LoadStatus::ok) {
        return std::nullopt;
    }
    long i = find_entry(p, section, key);
    if (i < 0) {
        return std::nullopt;
    }
    std::string_view v = p.lines[static_cast<std::size_t>(i)].value();
    // Strips one matching pair of quotes. The size test keeps a value that is a single quote
    // character from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Writes the text to a new file beside the target and renames it over the target.
bool replace_file(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    std::filesystem::path target = file;
    // Renaming over a symlink would replace the link and leave the file behind it unchanged, so
    // the target is resolved first.
    if (std::filesystem::is_symlink(file, ec)) {
        target = std::filesystem::weakly_canonical(file, ec);
        if (ec) {
            return false;
        }
    }
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = target;
    // The pid tells processes apart and the counter tells calls apart. O_EXCL makes open() fail if
    // a file of that name is still there. Staying in the target's folder keeps the rename within
    // one file system.
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    // open() applies the umask, so the mode of the file being replaced is set again here. A new
    // file keeps what the umask left.
    bool ok = !existed || ::fchmod(fd, st.st_mode & 07777) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short write goes on from done. A return of 0 counts as failure, so the loop cannot
        // spin without progress.
        ok = n > 0;
        if (ok) {
            done += static_cast<std::size_t>(n);
        }
    }
    // The data has to reach the disk before the rename, or a system crash could leave the target
    // name on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close() stands on the left so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
    }
    return ok;
}

std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Skips blanks, takes an optional sign and reads digits up to the first other character: " -12abc"
// gives -12, while "abc" gives 0 with has_digits false. Large values wrap modulo 2^32, so
// "4294967295" gives -1. has_digits may be null.
int parse_profile_int(std::string_view text, bool* has_digits) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // The prefix counts only with a character after it. "0x" alone stays decimal and reads its 0,
    // while "0xg" switches to base 16 and then finds no digit.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    std::uint32_t value = 0;
    bool digits = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        value = value * base + d;
        digits = true;
    }
    if (base == 16 && !digits) {
        digits = true;  // "0x" alone: the leading 0 was a digit
    }
    if (has_digits != nullptr) {
        *has_digits = digits;
    }
    // Negating the unsigned value avoids int overflow: "-2147483648" comes out as the smallest
    // int.
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

// The default stands in for a missing file, section or key and for a failed load. An entry with an
// empty value gives an empty string instead.
std::string read_profile_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                                std::string_view default_value, std::size_t max_length) {
    std::string v;
    try {
        auto found = lookup(file, section, key);
        v = found ? std::move(*found) : std::string(default_value);
    } catch (const std::bad_alloc&) {
        v = std::string(default_value);
    }
    // The limit counts bytes and applies to the default value too.
    if (v.size() > max_length) {
        v.resize(max_length);
    }
    return v;
}

int read_profile_int(const std::filesystem::path& file, std::string_view section, std::string_view key,
                     int default_value) {
    std::optional<std::string> found;
    try {
        found = lookup(file, section, key);
    } catch (const std::bad_alloc&) {
        return default_value;
    }
    // An empty value gives the default, but a value without digits is parsed and gives 0.
    if (!found || found->empty()) {
        return default_value;
    }
    return parse_profile_int(*found);
}

bool write_profile_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view value) {
    section = trim(section);
    key = trim(key);
    // Refuses text that would read back differently: a key with '=' would split too early, a key
    // starting with '[' would turn into a header, and a line break would add lines.
    if (section.empty() || key.empty() || has_line_break(section) || has_line_break(key) || has_line_break(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        key.front() == '[') {
        return false;
    }
    std::string entry = std::string(key) + "=" + std::string(value);
    // classify() skips longer lines, so an entry or header above the limit could not be found
    // again. The 2 stands for the brackets.
    if (entry.size() > kProfileMaxLineLength || std::string_view(section).size() + 2 > kProfileMaxLineLength) {
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(write_mutex());
        ProfileText p;
        LoadStatus st = load(file, p);
        // A missing file goes on with no lines, and the write then creates it.
        if (st == LoadStatus::failed) {
            return false;
        }
        long at = find_entry(p, section, key);
        if (at >= 0) {
            Line& l = p.lines[static_cast<std::size_t>(at)];
            // Keeps the key's spelling from the file. The right side is complete before the
            // assignment, which matters because name() is a view into l.text.
            l.text = std::string(l.name()) + "=" + std::string(value);
        } else {
            // After the last entry of the first section of that name, or after its header.
            long insert_after = -1;
            bool inside = false;
            for (std::size_t i = 0; i < p.lines.size(); ++i) {
                const Line& l = p.lines[i];
                if (l.kind == LineKind::section) {
                    if (inside) {
                        break;
                    }
                    inside = same_name(l.name(), section);
                    if (inside) {
                        insert_after = static_cast<long>(i);
                    }
                } else if (inside && l.kind == LineKind::entry) {
                    insert_after = static_cast<long>(i);
                }
            }
            if (insert_after >= 0) {
                // New lines stay unclassified, as only their text is used from here on.
                p.lines.insert(p.lines.begin() + insert_after + 1, Line{entry});
            } else {
                // There is no such section yet, so it is appended, with an empty line before it
                // unless the file has no lines or ends in a blank one.
                if (!p.lines.empty() && !trim(p.lines.back().text).empty()) {
                    p.lines.push_back(Line{});
                }
                p.lines.push_back(Line{"[" + std::string(section) + "]"});
                p.lines.push_back(Line{entry});
            }
        }
        std::string text;
        // A last line that had no line end gains one here.
        for (const auto& l : p.lines) {
            text += l.text;
            text += p.eol;
        }
        return replace_file(file, text);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace cxp::os
