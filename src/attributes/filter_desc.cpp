/*
 * Holds the library-wide filter description list and reads its records from streams or files.
 */
#include "attributes/filter_desc.h"

#include <fstream>
#include <locale>

#include "pool/never_destroyed.h"
#include "zeva.h"

// Read in loadFilterDesc's order, this is type 0, samples 7, codes 128 (2^7) and wndx 15; the
// closing newline keeps the eof check from dropping the only record.
const char kBuiltinFilterDescription[] =
    "0 0.61268943548202515 7 2.68660259246826170 128 7 1.37220621109008790 15 3\n";

namespace {
zeva::NeverDestroyed<std::vector<FilterDesc>> g_filters;
}  // namespace
std::vector<FilterDesc>& attributeGenderFilterDescription = g_filters.value;

int loadFilterDesc(std::istream& in, std::vector<FilterDesc>& list) {
    list.clear();
    // Numbers are written with a full stop whatever the host's locale.
    in.imbue(std::locale::classic());
    for (;;) {
        FilterDesc d;
        in >> d.type >> d.scale >> d.samples >> d.radius >> d.codes >> d.reserved1 >> d.startAngle >> d.wndx >>
            d.reserved3;
        // A failed read also ends the loop, so text after a malformed field is ignored and earlier
        // records are kept.
        if (!in || in.eof()) break;
        list.push_back(d);
    }
    return list.empty() ? ZEVA_E_READ_WRITE : ZEVA_SUCCESS;
}

int loadFilterDesc(const char* path, std::vector<FilterDesc>& list) {
    if (!path) return ZEVA_E_BAD_ARGUMENT;
    std::ifstream in(path);
    if (!in) return ZEVA_E_OPEN_INPUT;
    return loadFilterDesc(in, list);
}
