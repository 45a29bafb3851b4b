/*
 * Reads and writes the text form of a configuration store: [section] headers, Name = type:value
 * lines and # comments. parse cuts the text into lines and hands them to parse_line, which carries
 * the current section from line to line and gathers typed values under their normalised path;
 * serialise turns such a map back into text. Paths are compared with ASCII letters in lower case,
 * while a value keeps its written spelling for output. The first bad line ends the parse with its
 * number and a message, and the caller's map is then left as it was.
 */
#include "support/config.h"

#include <cstdio>

#include "win32/utf8.h"

namespace trv {
namespace config {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = fold(c);
    }
    return out;
}

// Takes an optional sign, then decimal or 0x digits up to the end of the text: "0x1F" gives 31 and
// "-5" gives -5, while "0x" alone fails, its x not being a decimal digit.
bool parse_number(std::string_view s, long* out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        return false;
    }
    unsigned long long v = 0;
    const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && fold(c) >= 'a' && fold(c) <= 'f') {
            d = static_cast<unsigned>(fold(c) - 'a' + 10);
        } else {
            return false;
        }
        // Tests before multiplying, so v never wraps. At v = 922337203685477580 a next digit 7
        // makes (limit - 7) / 10 equal to v and passes; 8 makes it one less and the number is
        // refused, unless it is negative, where the limit is one higher.
        if (v > (limit - d) / base) {
            return false;
        }
        v = v * base + d;
    }
    *out = negative ? static_cast<long>(0 - v) : static_cast<long>(v);
    return true;
}

bool parse_flag(std::string_view s, long* out) {
    std::string f = folded(s);
    if (f == "true" || f == "yes" || f == "on" || f == "1") {
        *out = 1;
        return true;
    }
    if (f == "false" || f == "no" || f == "off" || f == "0") {
        *out = 0;
        return true;
    }
    return false;
}

int hex_digit(char c) {
    c = fold(c);
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A text value: verbatim, or quoted with the escapes \\ \" \n \r \t \xHH.
bool parse_text(std::string_view s, std::string* out, const char** message) {
    // Without a leading quote the text is taken as it is, so C:\dir needs no doubled backslash.
    if (s.empty() || s[0] != '"') {
        *out = std::string(s);
        return true;
    }
    std::string v;
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
            v += s[i];
            continue;
        }
        if (++i == s.size()) {
            break;
        }
        switch (s[i]) {
            case '\\':
                v += '\\';
                break;
            case '"':
                v += '"';
                break;
            case 'n':
                v += '\n';
                break;
            case 'r':
                v += '\r';
                break;
            case 't':
                v += '\t';
                break;
            case 'x': {
                // i stands on the x. For \x41 hi is 4 and lo is 1, giving 65, the letter A; i then
                // moves to the last digit and the loop steps past it. The bound covers both digits
                // before either is read.
                int hi = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
                int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
                if (lo < 0 || (hi == 0 && lo == 0)) {
                    *message = "bad \\x escape (two hexadecimal digits, not 00)";
                    return false;
                }
                v += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                *message = "unknown escape in a quoted value";
                return false;
        }
    }
    if (i >= s.size() || !trim(s.substr(i + 1)).empty()) {
        *message = "unterminated quoted value or text after it";
        return false;
    }
    // parse checks the raw line, but escapes can still build invalid bytes, such as \xFF alone, so
    // the decoded text is checked again.
    if (!utf8::valid(v.data(), v.size())) {
        *message = "a quoted value is not valid UTF-8";
        return false;
    }
    *out = std::move(v);
    return true;
}

// Writes a text so that parse_text reads it back unchanged.
std::string quote(const std::string& s) {
    // Quotes are needed when the bare text would lose a blank at its ends, start like a quoted
    // value, or hold a control character. Backslashes alone do not count, since bare text has no
    // escapes.
    bool plain = s.empty() || (!blank(s.front()) && !blank(s.back()) && s.front() != '"');
    for (char c : s) {
        // Through unsigned char, else UTF-8 bytes from 0x80 up would be negative where char is
        // signed and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            plain = false;
        }
    }
    if (plain) {
        return s;
    }
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool parse_line(std::string_view line, std::string* section, Values* values, const char** message) {
    line = trim(line);
    if (line.empty() || line[0] == '#') {
        return true;
    }
    if (line[0] == '[') {
        std::string key;
        // A lone [ fails the first test, so size() - 2 is taken only of a line with both brackets.
        if (line.back() != ']' || !normalise(trim(line.substr(1, line.size() - 2)), &key)) {
            *message = "bad section header";
            return false;
        }
        *section = std::string(trim(line.substr(1, line.size() - 2)));
        return true;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        *message = "expected [section], Name = type:value or a comment";
        return false;
    }
    if (section->empty()) {
        *message = "value outside a section";
        return false;
    }
    std::string_view name = trim(line.substr(0, eq));
    std::string_view rest = trim(line.substr(eq + 1));
    // The name may itself hold backslashes: net\TimeoutMs under [\config] is the same value as
    // TimeoutMs under [\config\net].
    std::string path = *section + "\\" + std::string(name);
    std::string key;
    if (name.empty() || !normalise(path, &key)) {
        *message = "bad value name";
        return false;
    }
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        *message = "missing type (long:, bool:, string: or multi:)";
        return false;
    }
    std::string type = folded(trim(rest.substr(0, colon)));
    std::string_view data = trim(rest.substr(colon + 1));
    Value v;
    v.spelling = path;
    if (type == "long") {
        v.type = Type::number;
        if (!parse_number(data, &v.number)) {
            *message = "bad long value";
            return false;
        }
    } else if (type == "bool") {
        v.type = Type::flag;
        if (!parse_flag(data, &v.number)) {
            *message = "bad bool value";
            return false;
        }
    } else if (type == "string" || type == "multi") {
        v.type = type == "string" ? Type::text : Type::list;
        if (!parse_text(data, &v.text, message)) {
            return false;
        }
    } else {
        *message = "unknown type";
        return false;
    }
    // The key is folded, so a name that differs only in case is a duplicate. Other types may
    // appear once; multi lines of one name add up, an item each.
    auto it = values->find(key);
    if (v.type == Type::list) {
        if (it != values->end() && it->second.type != Type::list) {
            *message = "value defined twice";
            return false;
        }
        if (it == values->end()) {
            it = values->emplace(key, v).first;
        }
        Value& list = it->second;
        list.spelling = path;
        // An empty multi: line creates the list but adds no item; serialise writes an empty list
        // that way.
        if (!v.text.empty()) {
            list.items.push_back(std::move(v.text));
        }
        // A new entry was copied from v together with its text, which now lives in items.
        list.text.clear();
        return true;
    }
    if (it != values->end()) {
        *message = "value defined twice";
        return false;
    }
    (*values)[key] = std::move(v);
    return true;
}

}  // namespace

// Checks a path and gives the key it is stored under: \Config\Net\Offline becomes
// \config\net\offline. The key is written only on success.
bool normalise(std::string_view path, std::string* key) {
    if (path.size() < 2 || path.size() > 1024 || path[0] != '\\' || path.back() == '\\' ||
        !utf8::valid(path.data(), path.size())) {
        return false;
    }
    // Components: not empty, no blank at either end, no control character, none of "=[]#",
    // which the file format gives a meaning.
    size_t start = 1;
    // Runs one past the last character so that the last component is checked like those before a
    // backslash. i == start is tested first, as an empty component has no characters to look at.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (i == start || blank(path[start]) || blank(path[i - 1])) {
                return false;
            }
            start = i + 1;
            continue;
        }
        auto u = static_cast<unsigned char>(path[i]);
        if (u < 0x20 || u == 0x7F || path[i] == '=' || path[i] == '[' || path[i] == ']' ||
            path[i] == '#') {
            return false;
        }
    }
    *key = folded(path);
    return true;
}

bool parse(std::string_view text, Values* out, ParseError* error) {
    Values values;
    std::string section;
    size_t number = 0;
    while (!text.empty() || number == 0) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Accepts CRLF line ends; blank does not count a carriage return, so trim would leave it
        // in the value.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const char* message = "";
        // NUL is valid UTF-8, so it needs a test of its own.
        if (!utf8::valid(line.data(), line.size()) || line.find('\0') != std::string_view::npos) {
            message = "not valid UTF-8 text";
        } else if (parse_line(line, &section, &values, &message)) {
            continue;
        }
        error->line = number;
        error->message = message;
        return false;
    }
    *out = std::move(values);
    return true;
}

std::string serialise(const Values& values) {
    // Grouped by key (the path without the value name), in the order of the folded paths.
    std::map<std::string, std::vector<const Value*>> sections;
    for (const auto& [key, v] : values) {
        sections[key.substr(0, key.rfind('\\'))].push_back(&v);
    }
    std::string out = "# Trovane configuration store\n";
    for (const auto& [key, list] : sections) {
        // Sections whose spellings differ only in case fall together here; the header takes the
        // spelling of the first value in the group.
        const std::string& spelling = list.front()->spelling;
        out += "\n[" + spelling.substr(0, spelling.rfind('\\')) + "]\n";
        for (const Value* v : list) {
            std::string name = v->spelling.substr(v->spelling.rfind('\\') + 1);
            switch (v->type) {
                case Type::number:
                    out += name + " = long:" + std::to_string(v->number) + "\n";
                    break;
                case Type::flag:
                    out += name + " = bool:" + (v->number ? "true" : "false") + "\n";
                    break;
                case Type::text:
                    out += name + " = string:" + quote(v->text) + "\n";
                    break;
                case Type::list:
                    if (v->items.empty()) {
                        out += name + " = multi:\n";
                    }
                    for (const std::string& item : v->items) {
                        out += name + " = multi:" + quote(item) + "\n";
                    }
                    break;
            }
        }
    }
    return out;
}

}  // namespace config
}  // namespace trv
