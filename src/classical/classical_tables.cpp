// The tables the classical features build at their first use, and their
// release at shutdown.
#include "classical/hmax_kernels.h"
#include "classical/power_table.h"
#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"

namespace classical {

PowerTable& power0_table() {
    static zeva::NeverDestroyed<PowerTable> table;  // a feature may run during exit
    return table.value;
}

PowerTable& powers_table() {
    static zeva::NeverDestroyed<PowerTable> table;
    return table.value;
}

}  // namespace classical

void ReleaseClassicalTables() {
    for (classical::PowerTable* t : {&classical::power0_table(), &classical::powers_table()}) {
        t->once.reset();
        std::vector<unsigned char>().swap(t->values);
    }
    classical::release_hmax_tables();
}
