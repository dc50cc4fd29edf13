// Host face records (ZEVA_FeedFaceList) are taken only when the tracker can
// compute with every value it will read from them: otherwise a NaN or an
// infinity, or a sum of values near the float limit, comes back as "nan" or
// "inf" in attribute texts and identities.
#pragma once

#include "zeva.h"

// True when every value of the record that the tracker reads is a finite
// number and each probability (age groups, female, smile, eyes open,
// liveness) lies within 0 to 1. Values behind a validity byte that is not 1
// are not read and not checked.
bool FaceRecordValuesUsable(const TFaceInfo& face);
