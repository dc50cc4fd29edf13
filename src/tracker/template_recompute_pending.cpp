// Until the recognition network computes templates from feature points,
// no template can be recomputed: records converted from older images keep
// a zeroed template.
#include "tracker/template_recompute.h"

int RecomputeTemplateFromFaceImage(const TFaceInfo&, ZEVA_FaceTemplate2&) { return ZEVA_E_MODEL; }
