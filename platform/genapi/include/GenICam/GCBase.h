// Base types of the GenICam node-map library: strings, string lists and exceptions.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace GenICam {

// String type of the GenICam interfaces: a thin value wrapper around std::string that also converts to
// a C string, as callers of GenApi expect.
class gcstring {
public:
    static constexpr size_t npos = std::string::npos;

    gcstring() = default;
    gcstring(const char* s) : s_(s ? s : "") {}
    gcstring(const char* s, size_t n) : s_(s ? std::string(s, n) : std::string()) {}
    gcstring(std::string s) : s_(std::move(s)) {}
    gcstring(std::string_view s) : s_(s) {}
    gcstring(size_t count, char ch) : s_(count, ch) {}

    const char* c_str() const { return s_.c_str(); }
    operator const char*() const { return s_.c_str(); }
    size_t size() const { return s_.size(); }
    size_t length() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    const char& operator[](size_t i) const { return s_[i]; }
    char& operator[](size_t i) { return s_[i]; }
    const char& at(size_t i) const { return s_.at(i); }
    size_t find(const gcstring& what, size_t pos = 0) const { return s_.find(what.s_, pos); }
    size_t find(char ch, size_t pos = 0) const { return s_.find(ch, pos); }
    gcstring substr(size_t pos = 0, size_t n = npos) const { return gcstring(s_.substr(pos, n)); }
    int compare(const gcstring& o) const { return s_.compare(o.s_); }
    gcstring& operator+=(const gcstring& o) { s_ += o.s_; return *this; }
    gcstring& operator+=(const char* o) { s_ += (o ? o : ""); return *this; }
    gcstring& operator+=(char c) { s_ += c; return *this; }
    void clear() { s_.clear(); }
    void resize(size_t n, char c = '\0') { s_.resize(n, c); }

    const std::string& str() const { return s_; }
    operator std::string_view() const { return s_; }

    friend bool operator==(const gcstring& a, const gcstring& b) { return a.s_ == b.s_; }
    friend bool operator==(const gcstring& a, const char* b) { return a.s_ == (b ? b : ""); }
    friend bool operator!=(const gcstring& a, const gcstring& b) { return a.s_ != b.s_; }
    friend bool operator!=(const gcstring& a, const char* b) { return !(a == b); }
    friend bool operator<(const gcstring& a, const gcstring& b) { return a.s_ < b.s_; }
    friend gcstring operator+(const gcstring& a, const gcstring& b) { return gcstring(a.s_ + b.s_); }
    friend gcstring operator+(const gcstring& a, const char* b) { return gcstring(a.s_ + (b ? b : "")); }
    friend gcstring operator+(const char* a, const gcstring& b) { return gcstring((a ? a : "") + b.s_); }
    friend std::ostream& operator<<(std::ostream& os, const gcstring& s) { return os << s.s_; }

private:
    std::string s_;
};

class gcstring_vector : public std::vector<gcstring> {
public:
    using std::vector<gcstring>::vector;
};

// Root of every exception the library throws. what() gives the description.
class GenericException : public std::exception {
public:
    explicit GenericException(std::string description, const char* sourceFile = "", unsigned sourceLine = 0,
                              const char* type = "GenericException")
        : description_(std::move(description)), file_(sourceFile ? sourceFile : ""), line_(sourceLine),
          type_(type) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const char* GetDescription() const noexcept { return description_.c_str(); }
    const char* GetSourceFileName() const noexcept { return file_.c_str(); }
    unsigned GetSourceLine() const noexcept { return line_; }
    const char* GetExceptionType() const noexcept { return type_; }

private:
    std::string description_;
    std::string file_;
    unsigned line_;
    const char* type_;
};

#define GENICAM_DECLARE_EXCEPTION(Name)                                                                      \
    class Name : public GenericException {                                                                  \
    public:                                                                                                 \
        explicit Name(std::string description, const char* sourceFile = "", unsigned sourceLine = 0)      \
            : GenericException(std::move(description), sourceFile, sourceLine, #Name) {}                    \
    };

GENICAM_DECLARE_EXCEPTION(BadAllocException)
GENICAM_DECLARE_EXCEPTION(InvalidArgumentException)
GENICAM_DECLARE_EXCEPTION(OutOfRangeException)
GENICAM_DECLARE_EXCEPTION(PropertyException)
GENICAM_DECLARE_EXCEPTION(RuntimeException)
GENICAM_DECLARE_EXCEPTION(LogicalErrorException)
GENICAM_DECLARE_EXCEPTION(AccessException)
GENICAM_DECLARE_EXCEPTION(TimeoutException)
GENICAM_DECLARE_EXCEPTION(DynamicCastException)

#undef GENICAM_DECLARE_EXCEPTION

}  // namespace GenICam
