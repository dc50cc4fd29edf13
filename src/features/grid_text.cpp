// Text forms of the grids: the hexadecimal string and the point-list files.
#include <cstdio>
#include <cstring>
#include <string>

#include "features/grid.h"
#include "frame/number_text.h"

// The sixteen digits plus the terminating NUL, indexed by a nibble value.
const char hex_codes[17] = "0123456789ABCDEF";

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns a new[] buffer of three chars that the caller owns and must release with delete[].
// Example: 167 gives 167 / 16 = 10, so 'A', and 167 % 16 = 7, so "A7".
char* byte2hex(unsigned char value) {
    char* text = new char[3];
    text[0] = hex_codes[value / 16];
    text[1] = hex_codes[value % 16];
    text[2] = 0;
    return text;
}

int hex2byte(const char* text) {
    if (text == nullptr) return -1;
    const int hi = HexDigitValue(text[0]);
    if (hi < 0) return -1;
    // The second digit is read only after the first checks out, so a one-character string stops at
    // its NUL.
    const int lo = HexDigitValue(text[1]);
    if (lo < 0) return -1;
    return (hi * 16 + lo) % 256;
}

namespace {

// The four digits at text as an unsigned 16-bit value, or -1. Stops at the
// first character that is not a digit, the terminating NUL included.
int hex16(const char* text) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = HexDigitValue(text[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Example: 0xFFFF becomes -1, 0x8000 becomes -32768 and 0x7FFF stays 32767.
int sign_extend16(int v) { return v >= 0x8000 ? v - 0x10000 : v; }

}  // namespace

int hex2int(const char* text) {
    if (text == nullptr) return -1;
    const int v = hex16(text);
    return v < 0 ? -1 : sign_extend16(v);
}

// The text is four digits of count, then eight per node: four of x and four of y, each read as
// signed 16 bits. Example: a count of 2 needs at least 4 + 16 = 20 characters. Only a bad count
// leaves the grid as it was; once the count reads, the grid is cleared, a count of 0 or below
// gives an empty grid and 1, and any later failure returns -1 with the grid empty.
int TGrid::LoadFromString(const char* text) {
    if (text == nullptr) return -1;
    const size_t length = std::strlen(text);
    if (length < 4) return -1;
    const int count = hex16(text);
    if (count < 0) return -1;  // grid unchanged
    const int n = sign_extend16(count);
    nodes_.clear();
    if (n <= 0) return 1;
    if (length < 4 + 8 * size_t(n)) return -1;
    for (int k = 0; k < n; ++k) {
        const int x = hex16(text + 4 + 8 * k);
        const int y = hex16(text + 8 + 8 * k);
        if (x < 0 || y < 0) {
            nodes_.clear();
            return -1;
        }
        nodes_.push_back(TSPoint{float(sign_extend16(x)), float(sign_extend16(y))});
    }
    return 1;
}

// ---------------------------------------------------------------- files

namespace {

// Closes the file on every return path; copying is deleted so each handle is closed once.
struct File {
    std::FILE* f;
    explicit File(std::FILE* file) : f(file) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// Reads the count line and then nodes while they read as two numbers; the
// count only bounds the loop, it reserves nothing. Numbers are in the "C"
// locale's form whatever the host's locale.
template <class P>
void read_nodes(std::FILE* f, std::vector<P>& nodes) {
    int count = 0;
    if (!zeva::ReadInteger(f, count)) count = 0;
    for (int i = 0; i < count; ++i) {
        float x = 0, y = 0;
        // A pair whose y fails to read drops its x too; nodes read before it are kept.
        if (!zeva::ReadFloat(f, x) || !zeva::ReadFloat(f, y)) break;
        nodes.push_back(P{x, y});
    }
}

template <class P>
bool write_nodes(std::FILE* f, const std::vector<P>& nodes) {
    bool ok = std::fprintf(f, "%d\n", int(nodes.size())) > 0;
    for (const P& p : nodes) {
        const std::string line = zeva::FormatFixed(p.x, 6) + ' ' + zeva::FormatFixed(p.y, 6) + '\n';
        // Once a write has failed, && skips the remaining fputs calls.
        ok = ok && std::fputs(line.c_str(), f) >= 0;
    }
    return ok;
}

// ASCII only, so the match against SIZE does not depend on the locale.
char to_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

// Returns 0 once the file opens, whether or not any node or size was read. After the nodes, a word
// equal to SIZE in any case must follow for width to be set; height is set only after width reads,
// and both keep the caller's values otherwise. %1023s keeps the word within the buffer.
int TGrid::LoadFromFileInt(const char* path, int& width, int& height) {
    if (path == nullptr) return -1;
    File file(std::fopen(path, "r"));
    if (!file.f) return -1;
    nodes_.clear();
    read_nodes(file.f, nodes_);
    char word[1024];
    if (!std::feof(file.f) && std::fscanf(file.f, "%1023s", word) == 1) {
        for (char* c = word; *c; ++c) *c = to_upper(*c);
        if (std::strcmp(word, "SIZE") == 0) {
            int w = 0, h = 0;
            if (zeva::ReadInteger(file.f, w)) {
                width = w;
                if (zeva::ReadInteger(file.f, h)) height = h;
            }
        }
    }
    return 0;
}

int TGrid::SaveToFileInt(const char* path, int width, int height) const {
    if (path == nullptr) return -1;
    File file(std::fopen(path, "w"));
    if (!file.f) return -1;
    write_nodes(file.f, nodes_);
    // Written as Size, which the loader matches regardless of case.
    std::fprintf(file.f, "Size\n%d %d\n", width, height);
    return 0;
}

int TGridInter::LoadFromFile(const char* path) {
    if (path == nullptr) return -1;
    File file(std::fopen(path, "r"));
    if (!file.f) return -1;
    nodes_.clear();
    read_nodes(file.f, nodes_);
    return 0;
}

int TGridInter::SaveToFile(const char* path) const {
    if (path == nullptr) return -1;
    File file(std::fopen(path, "w"));
    if (!file.f) return -1;
    write_nodes(file.f, nodes_);
    return 0;
}
