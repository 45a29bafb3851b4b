// Hexadecimal dumps of byte strings.
#include <algorithm>
#include <string>

#include "trovane_common.h"

// Space (32) is left out, so it shows as a dot like control characters and bytes above 126.
bool IsPrintForHex(unsigned char c) {
    return c >= 33 && c <= 126;
}

// Each line holds the hex of up to 8 bytes, four spaces and the same bytes as characters; empty
// data gives an empty string.
ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > > GetFormattedHexString(
    Trovane::CBlob data) {
    const size_t kLineBytes = 8;
    ATL::CStringA result;
    const unsigned char* bytes = data.pbData();
    for (size_t offset = 0; offset < data.cbData(); offset += kLineBytes) {
        // For 20 bytes the counts are 8, 8 and 4, and the last line is padded with 12 spaces.
        size_t count = std::min(kLineBytes, data.cbData() - offset);
        std::string line = Trovane::CBlob(bytes + offset, count).writeToHexString(1);
        // Three characters per missing byte keep the printable column aligned on a short line.
        line.append(3 * (kLineBytes - count), ' ');
        line.append(4, ' ');
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = bytes[offset + i];
            line.push_back(IsPrintForHex(c) ? (char)c : '.');
        }
        line.push_back('\n');
        result.Append(line.c_str(), (int)line.size());
    }
    return result;
}
