// Library-wide and per-context detection parameters, as the rest of the
// library reads them.
#pragma once

// JPEG quality for saving: the context's, or the library-wide one for
// context 0 or an identifier that names no context.
int GetJpegQualityForContext(int contextId);
