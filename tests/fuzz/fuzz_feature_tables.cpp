// libFuzzer target: tree tables through the loader (every tree the bytes
// hold, into a small pool, and into the search form), and grid texts through
// the hexadecimal reader and the point-list file readers.
#include <cstdint>
#include <string>
#include <vector>

#include "features/feature_model.h"
#include "features/grid.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Tree tables.
    std::vector<TreeInfo> records;
    DecodeTreeTable(data, size - size % sizeof(TreeInfo), records);
    NodePool pool;
    pool.Reset(512);
    const TreeInfo* cursor = records.data();
    const TreeInfo* end = records.data() + records.size();
    FlatNode slots[kFlatTreeSlots];
    while (cursor != nullptr && cursor < end) {
        DecisionTree root{};
        cursor = LoadTreeFromInfo(root, cursor, end, pool);
        if (cursor == nullptr) break;
        if (cursor <= records.data() || cursor > end) __builtin_trap();
        if (!FlattenTree(root, slots)) __builtin_trap();  // the loader refuses what cannot be flattened
    }
    if (pool.size() > pool.capacity()) __builtin_trap();

    // Grid texts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    TGrid grid;
    grid.LoadFromString(text.c_str());
    hex2int(text.c_str());
    hex2byte(text.c_str());
    static FuzzInputFile file;
    if (file.Write(data, size)) {
        int w = 0, h = 0;
        grid.LoadFromFileInt(file.Path(), w, h);
        TGridInter inter;
        inter.LoadFromFile(file.Path());
        int l, t, r, b;
        CalculateFaceFramePositionNB(grid, &l, &t, &r, &b, w, h);
        CalculateFaceFramePosition(grid, &l, &t, &r, &b, w, h);
    }
    return 0;
}
