#include "kvfilters/script/script_words.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kv::script {
namespace {

int32_t clampToInt32(long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

// strtol's reading of "%d": a number must be there; out of range is clamped.
bool parseIntegerAt(const char* text, const char** end, int32_t* out) {
    char* stop = nullptr;
    const long value = std::strtol(text, &stop, 10);
    if (stop == text) return false;
    *out = clampToInt32(value);
    if (end) *end = stop;
    return true;
}

}  // namespace

Word readWord(const char* p) {
    Word word{};
    if (*p == '"') {
        word.begin = ++p;
        while (!isLineEnd(*p) && *p != '"') ++p;
        word.end = p;
        word.next = *p == '"' ? p + 1 : p;
        return word;
    }
    word.begin = p;
    while (!isLineEnd(*p) && !isBlank(*p)) ++p;
    word.end = word.next = p;
    return word;
}

const char* lineEnd(const char* p) {
    while (!isLineEnd(*p)) ++p;
    return p;
}

std::string restOfLine(const char* p) {
    return std::string(p, lineEnd(p));
}

bool parseInt(const Word& word, int32_t* out) {
    if (word.empty()) return false;
    const std::string text = word.text();
    return parseIntegerAt(text.c_str(), nullptr, out);
}

bool parseLong(const Word& word, int32_t* out) {
    return parseInt(word, out);
}

bool parseDouble(const Word& word, double* out) {
    if (word.empty()) return false;
    return parseDoubleText(word.text().c_str(), out);
}

bool parseDoubleText(const char* text, double* out) {
    double value = 0.0;
    if (std::sscanf(text, "%lf", &value) != 1) return false;
    // "nan", "inf" and numbers beyond the range of double describe nothing; a
    // not-a-number view would keep the optimizer busy to its evaluation limit
    // and be written back as a result.
    if (!std::isfinite(value)) return false;
    *out = value;
    return true;
}

bool parseFourLongs(const Word& word, int32_t out[4]) {
    if (word.empty()) return false;
    const std::string text = word.text();
    const char* p = text.c_str();
    int32_t values[4];
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (*p != ',') return false;
            ++p;
        }
        if (!parseIntegerAt(p, &p, &values[k])) return false;
    }
    for (int k = 0; k < 4; ++k) out[k] = values[k];
    return true;
}

}  // namespace kv::script
