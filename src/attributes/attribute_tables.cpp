// The built-in classifier tables: one embedded file holding the eleven
// tables in the order gender, smile, closed eyes, age groups 0..7. A library
// built without trained tables embeds an empty file and reads zeros.
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "frame/embedded_data.h"

ZEVA_EMBEDDED(zeva_attribute_weights);

namespace {

constexpr size_t kTableCount = 3 + kAgeGroupCount;

const signed char* table_at(size_t i) {
    static const zeva::EmbeddedBytes bytes =
        zeva::embedded_bytes(zeva_attribute_weights, zeva_attribute_weights_end);
    if (bytes.size != kTableCount * kAttributeTableSize) {
        // Made only when needed: this runs at load time, in every process.
        static const std::vector<signed char>& zeros = *new std::vector<signed char>(kAttributeTableSize, 0);
        return zeros.data();
    }
    return reinterpret_cast<const signed char*>(bytes.data) + i * kAttributeTableSize;
}

}  // namespace

bool AttributeTablesTrained() {
    return size_t(zeva_attribute_weights_end - zeva_attribute_weights) == kTableCount * kAttributeTableSize;
}

const signed char* attribute_gender_weights = table_at(0);
const signed char* attribute_smile_weights = table_at(1);
const signed char* attribute_closedeyes_weights = table_at(2);
const signed char* attribute_age_weights_list[kAgeGroupCount] = {table_at(3), table_at(4), table_at(5), table_at(6),
                                                                  table_at(7), table_at(8), table_at(9), table_at(10)};
