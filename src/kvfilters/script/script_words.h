// The lines of a script, the words of a line and their numbers, shared by the
// script's readers. A line's tokens run from a pointer to the first line feed or NUL,
// whichever comes first, so a reader may be handed a line inside a whole text
// and never reads past its end.
//
// A value word starts right after a token's letters: a double-quoted string
// (up to the next double quote or the line's end; the closing quote is
// consumed), or the run of characters up to the next whitespace or the line's
// end. Numbers follow the C library's "%d", "%ld" and "%lf" in the "C" locale
// (the caller holds a ScopedCLocale): leading whitespace inside the word is
// skipped, a leading number is read and the rest of the word is ignored; an
// empty word gives no number. Integers beyond the range of int32 are clamped
// to it; a "%lf" value must be finite ("nan", "inf" and numbers beyond the
// range of double are refused).
#pragma once

#include <cstdint>
#include <string>

namespace kv::script {

inline bool isLineEnd(char c) {
    return c == '\0' || c == '\n';
}

// Whitespace in the "C" locale.
inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A character for a "%c" in a message: the end of a line shows as a blank, so
// that the message is not cut there.
inline char shown(char c) {
    return isLineEnd(c) ? ' ' : c;
}

struct Word {
    const char* begin;  // first character of the word (after an opening quote)
    const char* end;    // one past its last character
    const char* next;   // where reading goes on (after a closing quote)

    bool empty() const { return begin == end; }
    std::size_t size() const { return std::size_t(end - begin); }
    std::string text() const { return std::string(begin, end); }
};

// The value word at p.
Word readWord(const char* p);

// The end of the line that starts at p: its first line feed or NUL.
const char* lineEnd(const char* p);

// The text from p to the end of its line.
std::string restOfLine(const char* p);

bool parseInt(const Word& word, int32_t* out);    // "%d"
bool parseLong(const Word& word, int32_t* out);   // "%ld", kept within int32
bool parseDouble(const Word& word, double* out);  // "%lf"
// "%ld,%ld,%ld,%ld": four integers separated by commas, each kept within int32.
bool parseFourLongs(const Word& word, int32_t out[4]);

// Parses text (a whole NUL-terminated string) as "%lf".
bool parseDoubleText(const char* text, double* out);

// A line of a text, without its line feed; number counts non-empty lines from 1.
struct Line {
    char* start;
    const char* end;
    int32_t number;

    std::size_t length() const { return std::size_t(end - start); }
    std::string text() const { return std::string(static_cast<const char*>(start), end); }
};

// Walks the non-empty lines of a text: runs of line feeds are skipped.
class LineCursor {
  public:
    explicit LineCursor(char* text) : p_(text) {}

    bool next(Line* line) {
        while (*p_ == '\n') ++p_;
        if (*p_ == '\0') return false;
        line->start = p_;
        while (!isLineEnd(*p_)) ++p_;
        line->end = p_;
        line->number = ++number_;
        return true;
    }

  private:
    char* p_;
    int32_t number_ = 0;
};

}  // namespace kv::script
